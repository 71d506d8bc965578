// Which local account is at the other end of a loopback TCP connection, and which accounts the
// control API serves.
//
// Loopback is open to every account on the machine, so a listener that acts for one user has to
// ask the system who owns the connecting socket; Host and Origin checks only keep web pages out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace varkel::platform {

// One accepted TCP connection as this side sees it. Addresses are IP texts: "127.0.0.1", "::1",
// or an IPv4-mapped IPv6 text ("::ffff:127.0.0.1") from a dual-stack listener.
struct TcpConnTuple {
  std::string localIp;
  uint16_t localPort = 0;
  std::string remoteIp;
  uint16_t remotePort = 0;
};

// The uid owning the socket at the remote end of conn, found by its exact four-tuple. One kernel
// round trip, never longer than timeout. Errors (never a guess) when no open socket on this host
// has that tuple: a remote host's connection, a peer that has already closed its socket, a
// listener that merely shares the port. Safe from any thread.
Result<uint32_t> peerSocketUid(const TcpConnTuple& conn,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

// The accounts the control API serves: the account the process runs as and root; when it runs as
// root (the elevated restart), also the user who asked for it (PKEXEC_UID, else SUDO_UID).
std::vector<uint32_t> controlOwnerUids();

}  // namespace varkel::platform
