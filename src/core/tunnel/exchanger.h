// The exchanger: the one object of the service that reaches the outside.
//
// Two modes. Direct mode: a direct node is configured and every proxied connection gets its own
// VMess connection to it. Broker mode: the exchanger authenticates with the broker, is granted an
// exit and its bridges, keeps one multiplexed session over an obfuscated connection to the first
// bridge, and opens one stream per proxied connection with a one-byte exit handshake.
//
// The routing decision for each proxied connection and the table of client connections are the
// router's (traffic/router.h), which calls streamFor and dialDirect here.
//
// Threading: connection control, the broker calls and the bridge session run on the control loop
// (`net`); streamFor, dialDirect and the configuration readers are called from every data loop.
// The configuration is an immutable snapshot swapped whole, read without a lock. The exchanger's
// lock guards its token, routes, session and flags; it is held only for copies and assignments,
// never across a broker call, a dial, a stream open or the status probe. A stream opened from
// another loop than the session's is opened on the session's loop and handed back wrapped, so
// that its operations run there (mux::onLoop).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/config.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/task_scope.h"
#include "lib/base/json.h"
#include "lib/base/sync.h"
#include "lib/mux/mux.h"
#include "lib/protocol/protocol.h"

namespace varkel::jrpc {
class Client;
}  // namespace varkel::jrpc

namespace varkel::tunnel {

// True for loopback and unspecified IP literals (127.0.0.0/8, ::1, 0.0.0.0, ::; brackets allowed)
// and for "localhost" and names under ".localhost" (case-insensitive, one trailing dot allowed).
bool isLoopbackHost(std::string_view host);

// An exit stream after a successful handshake, and the exit the broker granted.
struct ExitStream {
  ExitStream() {}
  mux::StreamPtr stream;
  protocol::ExitDescriptor exit;
};

// The status snapshot: the "connected" member of /v1/status.
struct ExchangerStatus {
  ExchangerStatus() {}
  bool connected = false;
  std::string bridge;  // bridge in use, or the direct node's name
  std::string exit;    // exit hostname, or the direct node's address
  uint64_t uid = 0;
  std::string brokerURL;
  bool brokerOK = false;  // the broker answered its info probe
  // {"connected", "bridge", "exit", "uid", "broker_url", "broker_ok"}
  json toJSON() const;
};

// Waits of the exchanger and its relays. Tests shorten them; the defaults are the product's.
struct ExchangerOptions {
  ExchangerOptions() {}  // not an aggregate: GCC 12 destroys brace-initialised coroutine arguments twice
  std::chrono::steady_clock::duration retryWait = std::chrono::seconds(3);             // establish failed
  std::chrono::steady_clock::duration reconnectWait = std::chrono::milliseconds(300);  // session broke
  std::chrono::steady_clock::duration probeTimeout = std::chrono::seconds(2);          // broker info probe
  std::chrono::steady_clock::duration bridgeDialTimeout = std::chrono::seconds(10);    // connect + handshake
  std::chrono::steady_clock::duration streamTimeout = std::chrono::seconds(10);        // open and exit reply
  std::chrono::steady_clock::duration directDialTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds brokerTimeout = std::chrono::seconds(30);
  // Applied to the sockets of direct and bridge dials that are bound to the local bind address,
  // after bind and before connect. Default: pin the socket to the interface holding that address,
  // since the system picks the way out by destination and the address alone would still enter
  // the TUN adapter's routes.
  std::function<Error(int fd, const std::string& bindIP)> bindControl;
  // Session settings for bridge sessions (tests shorten the liveness check).
  mux::SessionOptions session;
  // The owner of the exchanger's background tasks (session watchers, the broker probe) and of
  // its bridge sessions (SessionOptions::scope). Unset: a scope of the exchanger's own.
  std::shared_ptr<TaskScope> scope;
};

class Exchanger {
 public:
  using LogFn = std::function<void(std::string_view)>;

  // cfg: the loaded configuration (broker mode until a direct node is set). blocking: the pool
  // for work with no asynchronous form (broker calls and the status probe run on the caller's
  // loop). log: one line per call (default: the process log).
  Exchanger(const config::Config& cfg, asio::thread_pool& blocking, LogFn log = nullptr,
            ExchangerOptions opts = ExchangerOptions());
  ~Exchanger();
  Exchanger(const Exchanger&) = delete;
  Exchanger& operator=(const Exchanger&) = delete;

  const ExchangerOptions& options() const { return opts_; }

  // ---- configuration and broker ----------------------------------------------------------------

  // Takes a copy of cfg: the local bind address follows LocalBindIP, direct mode follows whether
  // DirectNode has an address. A copy of an older change (Seq below the held one's) is ignored.
  void updateConfig(const config::Config& cfg);
  config::Config currentCfg() const;
  // The configuration held now, unchanged for as long as the pointer is kept.
  std::shared_ptr<const config::Config> cfgSnapshot() const;
  // A JSON-RPC client for BrokerURL (30-second time-out); none in direct mode.
  std::unique_ptr<jrpc::Client> brokerClient() const;
  // Obtains a token unless the cached one is for the same user and more than 60 seconds from
  // expiry. "authenticate: ..." on failure.
  Task<Error> authenticate();
  // Asks the broker for the exit and bridges. "get_routes: ..." on failure.
  Task<Error> refreshRoutes();
  // Direct mode: marks the tunnel connected. Broker mode: authenticate, routes, dial the first
  // bridge and install a new session over it (replacing and closing the previous one).
  Task<Error> establish();
  // Keeps the broker session up until stop fires: retries a failed establish after retryWait, a
  // broken session after reconnectWait. In direct mode it marks the tunnel connected and waits.
  Task<void> connectLoop(SignalPtr stop);
  // A signal that fires when sess ends (already fired for none or an ended one); the connect
  // loop watches the current session with it.
  SignalPtr sessDied(const mux::SessionPtr& sess, const asio::any_io_executor& ex);
  // The loop of the live bridge session in broker mode; none in direct mode or without one.
  std::optional<asio::any_io_executor> sessionLoop() const;
  // Opens a stream to the granted exit for target (host:port) and runs the exit handshake.
  Task<Result<ExitStream>> streamFor(std::string target);
  // The status snapshot; probes the broker's /v1/info (up to probeTimeout) in broker mode.
  // Callers arriving while a probe is in flight share its answer.
  Task<ExchangerStatus> status();
  // GET url answered 200 (one probe in flight per url; later callers await its answer).
  Task<bool> probeBroker(std::string url);

  struct BrokerProbe;
  // The broker's node list (the direct node alone in direct mode); retries once after
  // re-authenticating when the broker rejects the token.
  Task<Result<std::vector<protocol::NodeDescriptor>>> fetchNodes();

  // The tunnel flag (status "connected"). Connection control sets it in direct mode.
  bool isConnected() const;
  void setConnected(bool connected);
  // Disconnect: closes and forgets the session (also one left from the broker path after a
  // switch to a direct node) and clears the connected flag.
  void dropSession();

  // ---- direct node -------------------------------------------------------------------------------

  bool isDirect() const;
  protocol::NodeDescriptor directNodeInfo() const;
  // One connection to target through the direct node (30-second connect limit).
  Task<Result<ConnPtr>> dialDirect(std::string target);

  // ---- the bind address of the client's own connections ------------------------------------------

  // The address to bind a direct or bridge dial to: LocalBindIP, except for loopback targets.
  // Empty for none.
  std::string localBindFor(std::string_view target) const;
  std::string bindIP() const;

  // Finds the physical interface again and moves LocalBindIP to it (global mode). Called when a
  // bound dial fails because its local address no longer exists; a dial whose bind address then
  // changed is made once more.
  using RebindFn = std::function<Task<void>()>;
  void setRebind(RebindFn fn);
  // True when err says the local address used (usedBind) is gone and, after the rebind hook ran,
  // the bind address is another one: the dial is worth making again.
  Task<bool> rebound(const Error& err, std::string usedBind);

 private:
  struct Snapshot;
  void logLine(std::string_view line) const;
  Task<Result<mux::SessionPtr>> establishSession();
  mux::SessionPtr currentSession() const;
  Task<Result<ConnPtr>> dialBridge(const protocol::BridgeDescriptor& bridge);
  Task<Result<ConnPtr>> dialDirectOnce(const std::string& target);

  asio::thread_pool& blocking_;
  LogFn log_;
  ExchangerOptions opts_;

  // Written under mu_ (with directMode_ and directNode_), read without it.
  std::atomic<std::shared_ptr<const config::Config>> cfg_;
  mutable std::shared_mutex mu_;  // guards everything below
  RebindFn rebind_;
  protocol::Token token_;
  protocol::RouteResponse routes_;
  mux::SessionPtr sess_;
  bool connected_ = false;
  bool directMode_ = false;
  protocol::NodeDescriptor directNode_;
  std::shared_ptr<BrokerProbe> probe_;
};

}  // namespace varkel::tunnel
