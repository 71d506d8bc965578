// The VMess client: one plain TCP connection per proxied connection (the TCP command) or per
// UDP association (the UDP command, UdpSession below).
//
// Alter ID 0 selects the AEAD request header (auth ID plus AES-128-GCM sealed header); any other
// value selects the legacy header (HMAC-MD5 authentication plus AES-128-CFB). Bodies are chunks
// with a SHAKE128-masked length, sealed with ChaCha20-Poly1305 or AES-128-GCM, or plain ("none").
//
// The connection returned by Dial is a Conn: read, write, close, deadlines and addresses. Its
// request header is already written; the response header is read by the first read. One reader
// and one writer may run at the same time; writes must not overlap each other or close.
// close writes the final empty chunk (once) and closes the TCP connection; closeWrite writes it
// and keeps reading (a half-close); abort resets the TCP connection without it.
//
// Errors (texts as callers and users see them):
//   "vmess: unknown security %q"             security name not known
//   "vmess: bad target %q: %w"               target not host:port, bad port, or
//                                            "vmess: host too long" (a name of 256 bytes or more)
//   "vmess: invalid uuid %q: %w"             user id not hexadecimal
//   "vmess: invalid uuid length %d"          user id not 16 bytes
//   "vmess: dial server %s: %w"              TCP connect failed (or timed out)
//   "vmess: seal header: %w"                 AEAD header sealing failed
//   "vmess: read response header: %w"        response header failed authentication
//   "vmess: short response header"           fewer than 4 header bytes
//   "vmess: unexpected response header"      response authentication byte differs
//   "vmess: dynamic port not supported"      server asked for a dynamic port
//   "vmess: bad chunk size %d"               sealed chunk shorter than its tag
//   "vmess: oversized chunk %d"              chunk above 8208 (sealed) or 8192 (plain) bytes
//   "vmess: chunk decrypt: %w"               chunk failed authentication
//   end of stream (kEOF)                     the server's final chunk
//   unexpected end of stream                 the TCP connection ended without the final chunk
// and of a UDP session:
//   "vmess: datagram too large: %d bytes (at most 8192)"   refused by send; nothing is sent
//   "vmess: datagram of %d bytes does not fit a %d-byte buffer"
//                                            receive: that datagram is dropped, the session goes on
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "lib/base/conn.h"

namespace varkel::vmess {

class UdpSession;

// The settings of one dial; no state is kept between dials.
struct Client {
  Client() {}  // not an aggregate (coroutine arguments, see DESIGN)

  std::string server;   // the node's host:port (IPv6 hosts in brackets)
  std::string uuid;     // 32 hex digits, dashes allowed
  int64_t alterID = 0;  // 0: AEAD header; anything else: legacy header
  // "" / "auto" / "chacha20" / "chacha20-poly1305", "aes-128-gcm", "none" / "zero" (any case).
  std::string security;
  std::string localIP;  // local address to bind to; empty: the system's choice
  // Called with the socket after the local bind and before connecting (e.g. to pin the socket to
  // the bound address's interface). An error aborts the dial.
  std::function<Error(int fd)> control;

  // Dial opens the TCP connection (bounded only by connectTimeout), writes the request header for
  // target (host:port) and returns the connection.
  Task<Result<ConnPtr>> Dial(std::string target, std::chrono::steady_clock::duration connectTimeout) const;

  // DialUdp opens a UDP association to target (host:port) over a connection of its own, with the
  // same settings, checks and errors as Dial; the request header is already written.
  Task<Result<std::unique_ptr<UdpSession>>> DialUdp(std::string target,
                                                    std::chrono::steady_clock::duration connectTimeout) const;
};

// The largest datagram a session carries: one chunk's payload.
inline constexpr std::size_t kMaxDatagram = 8192;

// One UDP association to one destination (the request's UDP command): every datagram travels as
// one chunk of the body, in both directions, under the node's body protection, so datagram
// boundaries survive the TCP connection.
//
// An empty datagram has no form on the wire: an empty chunk is the end of the stream, for the
// server as for us. send accepts one and sends nothing (the server would take the empty chunk for
// the end of the association, and v2ray drops empty datagrams of the destination, too).
//
// One send and one receive may run at the same time; sends must not overlap each other or close.
// A receive waits without a deadline of its own: the caller bounds it by cancelling it, e.g.
// `co_await (s->receive(buf) || timer.async_wait(use_awaitable))`, after which the session is
// still usable.
class UdpSession {
 public:
  virtual ~UdpSession() = default;
  // Sends one datagram of at most kMaxDatagram bytes whole, or fails with nothing of it sent
  // ("datagram too large") or with the connection's error.
  virtual Task<Error> send(std::span<const uint8_t> datagram) = 0;
  // The next datagram from the destination, whole, into buf (kMaxDatagram bytes hold any):
  // its size (never 0), or an error: kEOF when the server ended the association, kCanceled when
  // the caller cancelled the wait, "does not fit" (that datagram is dropped; the next receive
  // goes on), or the connection's error.
  virtual Task<Result<std::size_t>> receive(std::span<uint8_t> buf) = 0;
  // Ends the association (the final chunk, when it can leave at once) and closes the connection;
  // a pending receive ends with an error. Safe to call more than once.
  virtual Task<Error> close() = 0;
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;
  virtual asio::any_io_executor executor() const = 0;
};

}  // namespace varkel::vmess
