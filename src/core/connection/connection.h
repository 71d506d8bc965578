// Connection control: connect and disconnect, node choice (including the automatic pick by TCP
// probe), mode and routing switches, broker credentials and the public-address test; plus the
// system-proxy side (optional SOCKS5 listener, elevation).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/config_store.h"
#include "core/connection/kill_switch_control.h"
#include "core/http/control_server.h"
#include "core/traffic/router.h"
#include "core/traffic/stats.h"
#include "core/tun/tun_mode.h"
#include "core/tunnel/exchanger.h"
#include "lib/base/conn.h"
#include "lib/base/runtime.h"
#include "lib/base/sync.h"
#include "lib/base/task_scope.h"
#include "lib/protocol/protocol.h"

namespace varkel::connection {

// Where connection control stands. Global mode's switch is part of it: connection control turns
// the TUN adapter on and off with the connection and the mode.
enum class ConnPhase {
  kDisconnected,
  // The tunnel is started (the node was checked first, still disconnected) and the connect waits
  // for its session; the system proxy and global mode follow once commands that came in meanwhile
  // are done.
  kConnecting,
  kConnected,      // the system proxy (and global mode in TUN mode) set for the connection
  kDisconnecting,  // the session dropped, the system proxy and global mode on their way back
};

struct ConnState {
  ConnPhase phase = ConnPhase::kDisconnected;
  // Global mode (the TUN adapter and its routes) as connection control last switched it.
  bool globalMode = false;
  // A connection is up or being made: its tunnel was started and no disconnect has begun since.
  bool running() const { return phase == ConnPhase::kConnecting || phase == ConnPhase::kConnected; }
};

const char* phaseName(ConnPhase p);

// The command queue and state of connection control; defined with the machine.
class ConnMachine;

// What connection control owns (its state machine, the optional SOCKS5 listener) and the pieces
// and interfaces it works with, filled in by the service.
struct ConnectionContext {
  ConnectionContext(Runtime& rt_, std::shared_ptr<config::ConfigStore> config_);
  ~ConnectionContext();
  ConnectionContext(const ConnectionContext&) = delete;
  ConnectionContext& operator=(const ConnectionContext&) = delete;

  Runtime& rt;
  std::shared_ptr<config::ConfigStore> config;
  // The scope of this side's background tasks (the service's scope once the service has put the
  // sides together).
  std::shared_ptr<TaskScope> scope = std::make_shared<TaskScope>();
  std::shared_ptr<tunnel::Exchanger> ex;
  std::shared_ptr<traffic::Router> router;
  std::shared_ptr<traffic::Stats> stats;
  // Global mode, switched on and off from here.
  std::shared_ptr<tun::TunContext> globalMode;
  // The kill switch's firewall table, settled by the mode switch, at start and at quit.
  const std::shared_ptr<KillSwitchControl> killSwitch;

  // Connect, disconnect, the mode switch and quit go through this machine one at a time; only
  // its coroutine (on the net loop) changes the connection state.
  const std::shared_ptr<ConnMachine> machine;
  // Waits of connection control (tests shorten them).
  std::chrono::milliseconds probeTimeout{3000};                                  // one node probe
  std::chrono::steady_clock::duration establishWait = std::chrono::seconds(12);  // connect's wait

  // The optional SOCKS5 listener (guarded by s5Mu).
  std::mutex s5Mu;
  std::shared_ptr<asio::ip::tcp::acceptor> s5Ln;

  // The account's nodes: a refresh of the list, the preparation of a dynamic node right before it
  // is connected, and a copy of the stored list. Unset while there is no account service.
  std::function<Task<std::pair<std::vector<protocol::NodeDescriptor>, std::string>>()> fetchAcctNodes;
  std::function<Task<std::pair<std::string, protocol::NodeDescriptor>>(protocol::NodeDescriptor)> acctConnectNode;
  std::function<std::vector<protocol::NodeDescriptor>()> storedAcctNodes;
  // Published after every connect and disconnect: the node in use may have changed.
  std::function<void()> nodeChanged;
  // Closes the control server: the last step of a quit that a signal asked for.
  std::function<void()> closeServer;
};

// The state as the machine last published it. Read on the net loop only.
ConnState connectionState(const ConnectionContext& cx);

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
std::vector<protocol::NodeDescriptor> usableAcctNodes(ConnectionContext& cx);

// "1.1.1.1" → "1.1.1.1:53"; values whose last ":" stands after the first character and is not
// the last character stay as they are; a trailing ":" is dropped first ("9.9.9.9:" → "9.9.9.9:53").
std::string normalizeDNSUpstream(const std::string& v);

// ---- operations -----------------------------------------------------------------------------------

// Refreshes and checks the selected account node (the automatic pick included) right before a
// connect; empty when the connect may go on, else the message for the page.
Task<std::string> recheckSelectedNode(std::shared_ptr<ConnectionContext> cx);

// Each of these hands one command to the machine and returns once it has been carried out;
// commands are carried out in the order they were sent.
//
// Connects (or, when connected already, waits for the session again and sets the system proxy and
// global mode once more). Empty on success, else the message for the page.
Task<std::string> connectNode(std::shared_ptr<ConnectionContext> cx);
// Ends the connection (if any), puts the system proxy back and removes global mode.
Task<void> disconnectNow(std::shared_ptr<ConnectionContext> cx);
// Applies a stored mode change: global mode on or off and the system proxy with it, unless a
// later change was applied already; then, when cutConns, closes every proxied connection.
Task<void> switchMode(std::shared_ptr<ConnectionContext> cx, config::Config next, bool cutConns);
// Who asked to quit: a request answers first and closes the server itself, a signal has the
// machine close it once disconnected.
enum class QuitFrom { kRequest, kSignal };
Task<void> quitConnection(std::shared_ptr<ConnectionContext> cx, QuitFrom from);

// The system proxy on the blocking pool: ours (the user's settings recorded first), or the user's
// own back (a failure is logged).
Task<Error> setProxyAsync(std::shared_ptr<ConnectionContext> cx);
Task<void> clearProxyAsync(std::shared_ptr<ConnectionContext> cx);

// ---- optional SOCKS5 listener -----------------------------------------------------------------

// A user message when addr is not an acceptable address for the optional listener, else "".
std::string validSocks5Addr(const std::string& addr);
Error socks5Start(ConnectionContext& cx);
void socks5Stop(ConnectionContext& cx);
json socks5State(ConnectionContext& cx);

// Adds the handlers of connection control, /v1/socks5 and /v1/elevate to the route table.
void addConnectionRoutes(http::ControlMux& mux, std::shared_ptr<ConnectionContext> cx);

}  // namespace varkel::connection
