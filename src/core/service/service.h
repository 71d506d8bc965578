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
#include <boost/asio/signal_set.hpp>

#include <utility>
#include <vector>

#include "core/account/account_context.h"
#include "core/config/config_store.h"
#include "core/connection/connection.h"
#include "core/http/control_server.h"
#include "core/traffic/router.h"
#include "core/traffic/stats.h"
#include "core/tun/tun_mode.h"
#include "core/tunnel/exchanger.h"
#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "lib/base/sync.h"
#include "lib/base/task_scope.h"

namespace varkel::service {

// The state of the running service, one per process, grouped by owner. Each subsystem gets its
// own context (the fields it owns and the pieces it uses) and never sees this record; the
// handlers and tasks of this folder, which put the subsystems together, do.
class Control : public std::enable_shared_from_this<Control> {
 public:
  Control(Runtime& rt, std::string cfgPath, std::string stateDir, config::Config cfg);
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  Runtime& rt;
  // The scope of every background task of the service: the subsystems' (each context holds it),
  // the proxies' accept loops and their connections, the control server's connections, the
  // exchanger's sessions, the China rule updater. Service::Stop cancels it and waits for it.
  const std::shared_ptr<TaskScope> scope;

  // The configuration store: the running Config, its file (cfgPath), the state directory.
  const std::shared_ptr<config::ConfigStore> config;

  // The exchanger, the router and the traffic counters; made by Start, live as long as the
  // process. The local proxies' listeners.
  std::shared_ptr<tunnel::Exchanger> ex;
  std::shared_ptr<traffic::Router> router;
  std::shared_ptr<traffic::Stats> stats;
  std::shared_ptr<asio::ip::tcp::acceptor> httpLn, socksLn;

  // The account side: the account client, its nodes, the kick message, presence.
  const std::shared_ptr<account::AccountContext> account;
  // Global mode: the TUN runner and what it found.
  const std::shared_ptr<tun::TunContext> globalMode;
  // Connection control: connecting, disconnecting, the mode, the optional SOCKS5 listener.
  const std::shared_ptr<connection::ConnectionContext> connection;

  // Closes the control server; set by Start before the server runs.
  std::function<void()> shutdown;

  // The API line in use (API base race), reported as api_route.
  std::mutex apiMu;
  std::string apiRoute;
};

// ---- control handlers of the service core ---------------------------------------------------

// GET/POST /v1/status: the service's state, one object (no "ok").
Task<void> statusHandler(std::shared_ptr<Control> ctl, http::ControlRequest& req, http::ControlResponse& resp);
// /v1/quit: disconnect, answer ok true, close the control server 200 ms later.
Task<void> quitHandler(std::shared_ptr<Control> ctl, http::ControlRequest& req, http::ControlResponse& resp);
// POST /v1/rules/update: downloads the China rule lists into rulesDir now (at most 120 seconds).
Task<void> rulesUpdateHandler(std::shared_ptr<Control> ctl, std::string rulesDir, http::ControlRequest& req,
                              http::ControlResponse& resp);
inline constexpr std::chrono::seconds kRulesUpdateTimeout{120};
// "/" and every path not in the table: the embedded page.
Task<void> guiHandler(http::ControlRequest& req, http::ControlResponse& resp);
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
// exits. Call once, before the runtime's loop runs. The handler stays installed while the
// returned set lives (a second signal during the quit is queued there); destroy it before rt.
std::unique_ptr<asio::signal_set> quitOnSignals(Runtime& rt, std::shared_ptr<Control> ctl);
inline constexpr std::chrono::milliseconds kSignalQuitBound{3000};
inline constexpr std::chrono::milliseconds kSignalQuitReserve{500};

// The route table of the control API. Handlers of features that are not built yet are absent and
// their paths fall to the page handler.
std::shared_ptr<http::ControlMux> buildControlRoutes(const std::shared_ptr<Control>& ctl, const std::string& rulesDir);

// ---- start-up and lifecycle -------------------------------------------------------------------

struct StartOptions {
  StartOptions() {}
  http::ListenRetry listenRetry;       // the control listener's retries (15 s, every 300 ms)
  http::ControlServerOptions server;   // 10-second header limit
  tunnel::ExchangerOptions exchanger;  // the exchanger's waits
  traffic::RouterOptions router;       // the router's waits
};

// The handle Start returns.
class Service {
 public:
  std::shared_ptr<Control> ctl;
  std::shared_ptr<http::ControlServer> srv;
  std::string ctlAddr;   // the bound control address ("127.0.0.1:9976")
  std::string rulesDir;  // the state directory

  // Blocks until the control server ends: success after shutdown ("server closed"), otherwise
  // the error that ended it. Someone must run the runtime's net loop meanwhile.
  Error Wait();
  // "http://" + ControlAddr.
  std::string ControlURL() const;
  // Stops the service without disconnecting: cancels every background task and waits for them
  // (at most kStopBound), then closes the control server. Not on the net loop's thread, which
  // must keep running meanwhile. Safe to call more than once.
  void Stop();
  // How long Stop waits for the service's tasks to end.
  static constexpr std::chrono::milliseconds kStopBound{3000};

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
// server ends, then stop the service; the runtime ends with the call.
Error Run(const std::string& path, bool generate);

}  // namespace varkel::service
