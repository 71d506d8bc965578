// Connection control: connect and disconnect, node choice (including the automatic pick by TCP
// probe), mode and routing switches, broker credentials and the public-address test; plus the
// system-proxy side (optional SOCKS5 listener, elevation).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/control/control_server.h"
#include "lib/base/conn.h"
#include "lib/protocol/protocol.h"

namespace varkel::core {

class Control;

// ---- node choice --------------------------------------------------------------------------------

// One probe result: the candidate's index and its TCP connect time (nullopt: unreachable).
struct ProbeRes {
  std::size_t idx = 0;
  std::optional<std::chrono::nanoseconds> rtt;
};

// Extra "load" as an integer (a floating-point load is cut), nullopt when absent or of another type.
std::optional<int64_t> nodeLoad(const protocol::NodeDescriptor& n);
// Extra "weight": a floating-point number >= 0 (fraction cut), else an integer >= 0, else 2^30.
int64_t nodeWeight(const protocol::NodeDescriptor& n);
// The choice among probe results in arrival order: the fastest reachable node with load unknown
// or at most 90; else the fastest reachable; else the smallest weight. Equal values keep the
// first arrival. Returns the candidate index.
std::size_t pickFromProbes(const std::vector<protocol::NodeDescriptor>& candidates,
                           const std::vector<ProbeRes>& arrivals);
// Probes every candidate in parallel (TCP connect, probeTimeout each) and picks one. The list is
// never empty.
Task<protocol::NodeDescriptor> autoPickNode(std::vector<protocol::NodeDescriptor> candidates,
                                            std::chrono::milliseconds probeTimeout = std::chrono::seconds(3));

// Why the account may not use the node, or "" when it may.
std::string nodeLockMsg(const protocol::NodeDescriptor& n);
// The stored account nodes that are VMess nodes the account may use now, in stored order.
std::vector<protocol::NodeDescriptor> usableAcctNodes(Control& ctl);

// "1.1.1.1" → "1.1.1.1:53"; values whose last ":" stands after the first character and is not
// the last character stay as they are; a trailing ":" is dropped first ("9.9.9.9:" → "9.9.9.9:53").
std::string normalizeDNSUpstream(const std::string& v);

// ---- operations -----------------------------------------------------------------------------------

// Empty on success, else the message for the page.
Task<std::string> connectNode(std::shared_ptr<Control> ctl);
Task<std::string> recheckSelectedNode(std::shared_ptr<Control> ctl);
Task<void> disconnectNow(std::shared_ptr<Control> ctl);

// ---- optional SOCKS5 listener -----------------------------------------------------------------

// A user message when addr is not an acceptable address for the optional listener, else "".
std::string validSocks5Addr(const std::string& addr);
Error socks5Start(Control& ctl);
void socks5Stop(Control& ctl);
json socks5State(Control& ctl);

// Adds the handlers of connection control, /v1/socks5 and /v1/elevate to the route table.
void addConnectionRoutes(ControlMux& mux, std::shared_ptr<Control> ctl);

}  // namespace varkel::core
