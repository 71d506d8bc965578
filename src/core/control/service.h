// The running service: the control record every handler works on, Start (configuration to a
// serving control API), the Service handle, Run (the program's body), and the control handlers of
// the service core with the route table they are served from.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include <utility>
#include <vector>

#include "core/config/config.h"
#include "core/connection/exchanger.h"
#include "core/traffic/stats.h"
#include "core/control/control_server.h"
#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "lib/base/sync.h"
#include "core/tun/tun_runner.h"

namespace varkel::core {

class acctClient;

// The state of the running service, one per process, shared by every handler and background task.
//
// The running Config is guarded by the configuration lock: every change goes through
// changeConfig, every read through currentConfig (a whole copy, never a half-changed record).
// saveConfig encodes the record under that lock and writes the file afterwards on the blocking
// pool, so the lock is never held across I/O; writes are serialised and a write never replaces
// the file with an older state than the one already written.
class Control : public std::enable_shared_from_this<Control> {
 public:
  Control(Runtime& rt, std::string cfgPath, std::string stateDir, Config cfg);
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  Runtime& rt;
  const std::string cfgPath;   // the configuration file in use
  const std::string stateDir;  // its folder (API cache, rule lists)

  // A copy of the running configuration.
  Config currentConfig() const;
  // Runs f(Config&) under the configuration lock and returns a copy of the result (the copy to
  // hand to the exchanger), numbered in Seq in the order of the changes.
  template <class F>
  Config changeConfig(F&& f) {
    std::lock_guard lk(cfgMu_);
    f(cfg_);
    cfg_.Seq = ++changes_;
    return cfg_;
  }
  // Writes the running configuration to cfgPath and the API state to the API cache (a failure
  // there is logged as "api cache: state write failed: %v"). A failed file write is logged as
  // "save config <path>: <reason>" and returned, so that no answer calls the change stored; with
  // leaveFile nothing is written and that is the error. The Task form runs on the blocking pool;
  // saveConfigNow blocks the calling thread.
  Task<Error> saveConfig();
  Error saveConfigNow();
  // The file could not be read at start: this run never writes over it. Set before serving.
  bool leaveFile = false;

  // The exchanger and the traffic counters; made by Start, live as long as the process.
  std::shared_ptr<Exchanger> ex;
  std::shared_ptr<Stats> stats;

  // Connection state (connection control). connMu serialises connect and disconnect, waits
  // included, so it is a coroutine mutex; connRunning and connCancel are read and written on the
  // net executor only.
  AsyncMutex connMu;
  bool connRunning = false;
  // The change whose mode the system proxy and global mode were last set for (under connMu).
  uint64_t modeSeq = 0;
  SignalPtr connCancel;  // stops the broker connect loop of the current connection
  // Waits of connection control (tests shorten them).
  std::chrono::milliseconds probeTimeout{3000};                                  // one node probe
  std::chrono::steady_clock::duration establishWait = std::chrono::seconds(12);  // connect's wait

  // The account API client; made by Start, lives as long as the process.
  std::shared_ptr<acctClient> acctC;

  // The account's node list and the account operations that refresh it and prepare dynamic
  // nodes. Empty until the account service provides them.
  std::mutex acctNodesMu;
  std::vector<protocol::NodeDescriptor> acctNodes;
  std::function<Task<std::pair<std::vector<protocol::NodeDescriptor>, std::string>>()> fetchAcctNodes;
  std::function<Task<std::pair<std::string, protocol::NodeDescriptor>>(protocol::NodeDescriptor)> acctConnectNode;

  // The local proxies' listeners, and the optional SOCKS5 listener (guarded by s5Mu).
  std::shared_ptr<asio::ip::tcp::acceptor> httpLn, socksLn;
  std::mutex s5Mu;
  std::shared_ptr<asio::ip::tcp::acceptor> s5Ln;

  // Global mode: the TUN runner while one exists; tunMu serialises startTun and stopTun.
  AsyncMutex tunMu;
  std::shared_ptr<tun::TunRunner> tun;
  tun::TunOptions tunOptions;
  // The machine's name servers as they were before global mode's routes (guarded by tunMu).
  std::vector<std::string> tunNameServers;

  // Closes the control server; set by Start before the server runs.
  std::function<void()> shutdown;

  // Why the account session was ended elsewhere (session watch).
  std::mutex kickMu;
  std::string kickMsg;

  // Presence: the account node of the last successful heartbeat, guarded by presenceMu, which
  // also keeps the ticks one after another.
  AsyncMutex presenceMu;
  std::string presenceLast;
  // Waits of the account background work (tests shorten them): the presence and session-watch
  // tickers, the dynamic-node deadline and the unit of its retry_after, the bound of a leave
  // notice sent while signing out.
  std::chrono::milliseconds presencePeriod{30000};
  std::chrono::milliseconds sessionPeriod{30000};
  std::chrono::milliseconds dynamicDeadline{20000};
  std::chrono::milliseconds dynamicUnit{1000};
  std::chrono::milliseconds leaveBound{5000};

  // The API line in use (API base race), reported as api_route.
  std::mutex apiMu;
  std::string apiRoute;

 private:
  mutable std::mutex cfgMu_;  // the configuration lock
  Config cfg_;
  uint64_t changes_ = 0;     // under cfgMu_
  uint64_t encodedSeq_ = 0;  // under cfgMu_
  std::mutex fileMu_;        // serialises the file writes of saveConfig
  uint64_t writtenSeq_ = 0;  // under fileMu_
};

// ---- control handlers of the service core ---------------------------------------------------

// GET/POST /v1/status: the service's state, one object (no "ok").
Task<void> statusHandler(std::shared_ptr<Control> ctl, ControlRequest& req, ControlResponse& resp);
// /v1/quit: disconnect, answer ok true, close the control server 200 ms later.
Task<void> quitHandler(std::shared_ptr<Control> ctl, ControlRequest& req, ControlResponse& resp);
// POST /v1/rules/update: downloads the China rule lists into rulesDir now (at most 120 seconds).
Task<void> rulesUpdateHandler(std::shared_ptr<Control> ctl, std::string rulesDir, ControlRequest& req,
                              ControlResponse& resp);
inline constexpr std::chrono::seconds kRulesUpdateTimeout{120};
// "/" and every path not in the table: the embedded page.
Task<void> guiHandler(ControlRequest& req, ControlResponse& resp);
// The Content-Security-Policy "/" is served with: the inline scripts and style sheets of html
// (by their SHA-256), data: images, and requests to the page's own origin.
std::string pagePolicy(std::string_view html);

// The object statusHandler answers (the broker probe included).
Task<json> statusAnswer(std::shared_ptr<Control> ctl);

// Delay between quit's answer and closing the server (so the answer reaches the caller).
inline constexpr std::chrono::milliseconds kQuitCloseDelay{200};

// Quit's path without an answer to wait for: disconnect (the user's system proxy put back,
// global mode stopped and what it changed restored), then close the control server.
Task<void> quitNow(std::shared_ptr<Control> ctl);

// SIGTERM, SIGINT and SIGHUP (a logout, a service manager's stop, a task manager's kill) run
// quitNow; within kSignalQuitBound the process has ended with status 0 either way: after
// kSignalQuitBound - kSignalQuitReserve the system proxy is put back directly and the process
// exits. Call once, before the runtime's loop runs.
void quitOnSignals(Runtime& rt, std::shared_ptr<Control> ctl);
inline constexpr std::chrono::milliseconds kSignalQuitBound{3000};
inline constexpr std::chrono::milliseconds kSignalQuitReserve{500};

// The route table of the control API. Handlers of features that are not built yet are absent and
// their paths fall to the page handler.
std::shared_ptr<ControlMux> buildControlRoutes(std::shared_ptr<Control> ctl, const std::string& rulesDir);

// ---- start-up and lifecycle -------------------------------------------------------------------

struct StartOptions {
  StartOptions() {}
  ListenRetry listenRetry;      // the control listener's retries (15 s, every 300 ms)
  ControlServerOptions server;  // 10-second header limit
  ExchangerOptions exchanger;   // the exchanger's waits
};

// The handle Start returns.
class Service {
 public:
  std::shared_ptr<Control> ctl;
  std::shared_ptr<ControlServer> srv;
  std::string ctlAddr;   // the bound control address ("127.0.0.1:9976")
  std::string rulesDir;  // the state directory

  // Blocks until the control server ends: success after shutdown ("server closed"), otherwise
  // the error that ended it. Someone must run the runtime's net loop meanwhile.
  Error Wait();
  // "http://" + ControlAddr.
  std::string ControlURL() const;
  // Closes the control server (as quit does, without disconnecting).
  void Stop();

 private:
  friend Result<std::unique_ptr<Service>> Start(Runtime& rt, const std::string& path, const StartOptions& opts);
  std::shared_future<Error> serveCh_;
};

// Loads the configuration (path: the -c flag, may be empty), creates the control record, builds
// the route table, binds ControlAddr (with retries) and starts serving on rt's net loop. Fails
// only with "bad config <path>" or the control listener's bind error. Blocking; call it before
// or beside the loop.
Result<std::unique_ptr<Service>> Start(Runtime& rt, const std::string& path, const StartOptions& opts = StartOptions());

// The program's body: with generate, write a default file and print
// "wrote <path> — fill in broker_url, uid, secret"; otherwise Start and wait until the control
// server ends. The runtime it creates lives until the process exits.
Error Run(const std::string& path, bool generate);

}  // namespace varkel::core
