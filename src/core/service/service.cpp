#include "core/service/service.h"

#include "core/account/acct_client.h"
#include "core/account/acct_nodes.h"
#include "core/account/acct_ops.h"
#include "core/account/acct_orders.h"
#include "core/account/presence.h"
#include "core/apibase/api_cache.h"
#include "core/connection/connection.h"
#include "core/service/api_race.h"
#include "core/connection/system_proxy.h"
#include "core/service/desktop.h"
#include "core/tun/tun_mode.h"
#include "core/update/update_routes.h"
#include "core/traffic/httpproxy.h"
#include "core/traffic/socks5.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "lib/base/log.h"
#include "lib/base/settings.h"
#include "lib/base/tcp.h"
#include "lib/china/china.h"
#include "platform/system.h"

namespace varkel::service {

namespace {

// The exchanger outlives no Control but must not keep global mode alive.
Task<void> rebindWeak(std::weak_ptr<tun::TunContext> weak) {
  if (auto tun = weak.lock()) co_await rebindPhysical(tun);
}

Task<void> disconnectWeak(std::weak_ptr<connection::ConnectionContext> weak) {
  if (auto conn = weak.lock()) co_await disconnectNow(conn);
}

// The backend's configuration record, as the version check reads it.
Task<Result<update::ServerVersion>> fetchServerVersion(std::shared_ptr<account::AcctClient> client) {
  account::AcctRequest req;
  req.method = "GET";
  req.path = "config";
  account::AcctResult r = co_await client->call(std::move(req));
  if (r.err) co_return r.err;
  if (r.code != 200) co_return makeError(r.msg);
  co_return update::serverVersionFromJSON(r.data);
}

json okAnswer() { return json{{"ok", true}}; }

Task<void> delayedShutdown(std::shared_ptr<Control> ctl, std::chrono::milliseconds delay) {
  co_await sleepFor(delay);
  if (ctl->shutdown) ctl->shutdown();
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace

// ---- control record ---------------------------------------------------------------------------

Control::Control(Runtime& rt_, std::string cfgPath, std::string stateDir, config::Config cfg)
    : rt(rt_),
      scope(std::make_shared<TaskScope>()),
      config(std::make_shared<config::ConfigStore>(rt_, std::move(cfgPath), std::move(stateDir), std::move(cfg))),
      account(std::make_shared<account::AccountContext>(rt_, config)),
      globalMode(std::make_shared<tun::TunContext>(rt_, config)),
      connection(std::make_shared<connection::ConnectionContext>(rt_, config)) {
  account->scope = globalMode->scope = connection->scope = scope;
  connection->globalMode = globalMode;
  std::weak_ptr<connection::ConnectionContext> conn = connection;
  auto running = [conn] {
    auto c = conn.lock();
    return c && connectionState(*c).running();
  };
  account->connRunning = running;
  globalMode->connRunning = running;
  account->disconnect = [conn] { return disconnectWeak(conn); };
  std::weak_ptr<account::AccountContext> acct = account;
  connection->storedAcctNodes = [acct] {
    auto a = acct.lock();
    return a ? storedAcctNodes(*a) : std::vector<protocol::NodeDescriptor>{};
  };
  // Presence follows the node in use.
  connection->nodeChanged = [acct] {
    if (auto a = acct.lock()) spawnPresenceTick(a);
  };
}

// ---- handlers ---------------------------------------------------------------------------------

Task<void> quitNow(std::shared_ptr<Control> ctl) {
  co_await quitConnection(ctl->connection, connection::QuitFrom::kSignal);
}

Task<void> quitHandler(std::shared_ptr<Control> ctl, http::ControlRequest& req, http::ControlResponse& resp) {
  co_await quitConnection(ctl->connection, connection::QuitFrom::kRequest);
  writeJSON(resp, okAnswer());
  // The server writes the answer as soon as this handler returns; the delay lets it reach the
  // caller before every connection is cut.
  if (ctl->shutdown) { ctl->scope->spawn(co_await asio::this_coro::executor, delayedShutdown(ctl, kQuitCloseDelay)); }
  co_return;
}

std::shared_ptr<http::ControlMux> buildControlRoutes(const std::shared_ptr<Control>& ctl, const std::string& rulesDir) {
  auto mux = std::make_shared<http::ControlMux>();
  mux->handle("/v1/status",
              [ctl](http::ControlRequest& req, http::ControlResponse& resp) { return statusHandler(ctl, req, resp); });
  mux->handle("/v1/quit",
              [ctl](http::ControlRequest& req, http::ControlResponse& resp) { return quitHandler(ctl, req, resp); });
  mux->handle("/v1/rules/update", [ctl, rulesDir](http::ControlRequest& req, http::ControlResponse& resp) {
    return rulesUpdateHandler(ctl, rulesDir, req, resp);
  });
  addConnectionRoutes(*mux, ctl->connection);
  addDesktopRoutes(*mux, ctl);
  if (ctl->account->acctC) {
    addAccountRoutes(*mux, ctl->account);
    addOrderRoutes(*mux, ctl->account);
    std::shared_ptr<account::AcctClient> client = ctl->account->acctC;
    update::addUpdateRoutes(*mux, ctl->rt, [client] { return fetchServerVersion(client); });
    addAccountNodeRoutes(*mux, ctl->account);
    ctl->connection->fetchAcctNodes = acctNodesFetcher(ctl->account);
    ctl->connection->acctConnectNode = acctNodePreparer(ctl->account);
  }
  // Any other path is the page's.
  mux->fallback([](http::ControlRequest& req, http::ControlResponse& resp) { return guiHandler(req, resp); });
  return mux;
}

// ---- Service ----------------------------------------------------------------------------------

Error Service::Wait() {
  Error err = serveCh_.get();
  if (err.is(http::kServerClosed)) return {};
  return err;
}

std::string Service::ControlURL() const { return "http://" + ctl->config->currentConfig().ControlAddr; }

void Service::Stop() {
  if (ctl) {
    ctl->scope->cancel();
    if (!ctl->scope->joinFor(kStopBound)) {
      logf("stop: {} background tasks still running after {}ms", ctl->scope->running(), kStopBound.count());
    }
  }
  if (srv) srv->close();
}

Result<std::unique_ptr<Service>> Start(Runtime& rt, const std::string& path, const StartOptions& opts) {
  // The encrypted API cache must be in place before the load sequence reads and migrates it.
  if (auto secret = settings::nodeSecret()) {
    installAPICacheStore(std::make_shared<apibase::APICacheFile>(Bytes(secret->begin(), secret->end())));
  } else {
    logf("api cache: VARKEL_NODE_SECRET is not 80 hex digits, the sign-in is not kept across restarts");
  }
  auto loaded = config::loadConfig(path);
  if (!loaded.ok()) return loaded.error();

  // The data loops the proxied connections are spread over (the control loop is rt.net()).
  rt.startData(netThreadsFor(loaded->cfg.NetThreads));
  auto ctl = std::make_shared<Control>(rt, loaded->path, loaded->stateDir, loaded->cfg);
  ctl->connection->killSwitch->beginMarking();
  // China rules: the cached lists of the state directory, then a daily download in the background.
  china::StartAutoUpdate(rt.net().get_executor(), rt.blocking(), loaded->stateDir, nullptr, ctl->scope.get());

  // The traffic counters, the exchanger and the account client.
  ctl->config->leaveFile = loaded->leaveFile;
  ctl->stats = std::make_shared<traffic::Stats>();
  tunnel::ExchangerOptions exOpts = opts.exchanger;
  exOpts.scope = ctl->scope;
  ctl->ex = std::make_shared<tunnel::Exchanger>(loaded->cfg, rt.blocking(), nullptr, exOpts);
  ctl->ex->setRebind([weak = std::weak_ptr<tun::TunContext>(ctl->globalMode)] { return rebindWeak(weak); });
  traffic::RouterOptions routerOpts = opts.router;
  if (!routerOpts.dataLoop) routerOpts.dataLoop = [r = &rt] { return r->nextData(); };
  ctl->router = std::make_shared<traffic::Router>(ctl->ex, routerOpts);
  ctl->router->countUdpInto(ctl->stats);
  for (auto* c : {&ctl->account->ex, &ctl->globalMode->ex, &ctl->connection->ex}) *c = ctl->ex;
  ctl->globalMode->router = ctl->connection->router = ctl->router;
  ctl->globalMode->stats = ctl->connection->stats = ctl->stats;
  config::Config cfg = ctl->config->currentConfig();
  ctl->account->acctC = std::make_shared<account::AcctClient>(rt.net().get_executor(), cfg.APIURL);
  // The account client's refresh hook, and the first API base race.
  installAPIBaseRace(ctl);

  // The start-up account node load starts here with its feature.
  // Then the local proxies: a busy port is retried like the control port; a listener that still
  // cannot be had is absent.
  auto net = rt.net().get_executor();
  if (!cfg.HTTPAddr.empty()) {
    auto ln = listenRetry(net, cfg.HTTPAddr, opts.listenRetry);
    if (ln.ok()) {
      ctl->httpLn = std::make_shared<asio::ip::tcp::acceptor>(std::move(*ln));
      ctl->scope->spawn(net, serveHTTPProxy(ctl->httpLn, *ctl->router, *ctl->stats, ctl->scope));
      logf("http proxy listening at {}", cfg.HTTPAddr);
    }
  }
  if (!cfg.SocksAddr.empty()) {
    auto ln = listenRetry(net, cfg.SocksAddr, opts.listenRetry);
    if (ln.ok()) {
      ctl->socksLn = std::make_shared<asio::ip::tcp::acceptor>(std::move(*ln));
      ctl->scope->spawn(net, serveSocks(ctl->socksLn, *ctl->router, *ctl->stats, ctl->scope));
      logf("socks5 listening at {}", cfg.SocksAddr);
    }
  }
  if (cfg.Socks5Enabled) {
    if (Error err = socks5Start(*ctl->connection)) logf("socks5 proxy: {}", err.text());
  }
  // The account's node list is refreshed once, then the session watch and the presence loop tick
  // (every 30 seconds; VARKEL_ACCOUNT_TICK_MS shortens both for tests).
  if (const char* v = std::getenv("VARKEL_ACCOUNT_TICK_MS")) {
    long ms = std::strtol(v, nullptr, 10);
    if (ms > 0) ctl->account->presencePeriod = ctl->account->sessionPeriod = std::chrono::milliseconds(ms);
  }
  ctl->scope->spawn(net, loadStartupAccountNodes(ctl->account));
  startSessionWatch(ctl->account);
  startPresence(ctl->account);

  tun::restoreTunLeftovers(ctl->config->stateDir);
  if (cfg.Mode == "tun") {
    if (platform::isElevated()) {
      ctl->scope->spawn(net, startTun(ctl->globalMode));
    } else {
      logf("tun: not elevated, starting in smart mode (global routing needs administrator)");
      // Only the running copy changes: the file keeps "tun" for a later elevated start.
      cfg = ctl->config->changeConfig([](config::Config& c) { c.Mode = "socks"; });
    }
  }
  // The kill switch: applied when wanted, and a table a killed run left removed otherwise.
  ctl->scope->spawn(net, startKillSwitch(ctl->connection));

  auto mux = buildControlRoutes(ctl, loaded->stateDir);
  http::ControlHandler routes = [mux](http::ControlRequest& req, http::ControlResponse& resp) {
    return mux->serve(req, resp);
  };
  http::ControlServerOptions serverOpts = opts.server;
  serverOpts.scope = ctl->scope;
  auto srv =
      std::make_shared<http::ControlServer>(rt.net().get_executor(), guardControl(routes, cfg.ControlAddr), serverOpts);

  auto ln = listenRetry(rt.net().get_executor(), cfg.ControlAddr, opts.listenRetry);
  if (!ln.ok()) return ln.error();
  // Holding the control address proves no other copy of this configuration runs, so a system
  // proxy still naming our proxies was left by a run that crashed or was killed. Nothing serves
  // yet, so no connect can come in between.
  connection::removeStaleSystemProxy(loaded->stateDir, cfg.SocksAddr, cfg.HTTPAddr);
  logf("control API + GUI on http://{}", cfg.ControlAddr);

  auto svc = std::make_unique<Service>();
  svc->ctl = ctl;
  svc->srv = srv;
  svc->ctlAddr = endpointText(ln->local_endpoint());
  svc->rulesDir = loaded->stateDir;
  // A weak reference: the server's routes hold the control record, which must not hold the server
  // in turn (the pair would never be freed).
  ctl->shutdown = [weak = std::weak_ptr<http::ControlServer>(srv)] {
    if (auto s = weak.lock()) s->close();
  };
  // A quit on a signal ends there: connection control closes the server once disconnected.
  ctl->connection->closeServer = ctl->shutdown;

  auto done = std::make_shared<std::promise<Error>>();
  svc->serveCh_ = done->get_future().share();
  // Outside the scope: the accept loop ends when the server is closed (the last step of Stop), and
  // its end is what Wait reports.
  asio::co_spawn(rt.net(), srv->serve(std::move(*ln)), [done](const std::exception_ptr& ex, Error err) {
    if (ex) {
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) { err = Error(std::string("control server: ") + e.what()); }
    }
    done->set_value(err);
  });
  connectOnStart(ctl, mux);
  return svc;
}

std::unique_ptr<asio::signal_set> quitOnSignals(Runtime& rt, std::shared_ptr<Control> ctl) {
  // While the set exists its handler stays installed, so a second signal during the quit is
  // queued here and never ends the process half-way through putting things back.
  auto signals = std::make_unique<asio::signal_set>(rt.net(), SIGTERM, SIGINT, SIGHUP);
  Runtime* r = &rt;
  signals->async_wait([r, ctl = std::move(ctl)](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    logf("received {}; quitting", signalName(sig));
    // The ordinary path can wait behind a connect in progress. Should it not be done in time, the
    // system proxy is put back from here (within what is left of the bound) and the process ends
    // all the same.
    std::thread([ctl] {
      std::this_thread::sleep_for(kSignalQuitBound - kSignalQuitReserve);
      logf("quit: not done after {}ms; putting the system proxy back and exiting",
           std::chrono::duration_cast<std::chrono::milliseconds>(kSignalQuitBound - kSignalQuitReserve).count());
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      std::thread([ctl, done] {
        config::Config cfg = ctl->config->currentConfig();
        auto restored = connection::restoreUserProxy(ctl->config->stateDir, cfg.SocksAddr, cfg.HTTPAddr);
        if (!restored.ok()) logf("clear system proxy: {}", restored.error().text());
        done->set_value();
      }).detach();
      finished.wait_for(kSignalQuitReserve);
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }).detach();
    ctl->scope->spawn(r->net().get_executor(), quitNow(ctl));
  });
  return signals;
}

Error Run(const std::string& path, bool generate) {
  if (generate) {
    auto written = config::generateConfigFile(path);
    if (!written.ok()) return written.error();
    fmt::print("wrote {} — fill in broker_url, uid, secret\n", *written);
    std::fflush(stdout);
    return {};
  }
  Runtime rt;
  auto svc = Start(rt, path);
  if (!svc.ok()) return svc.error();
  std::unique_ptr<Service> service = std::move(*svc);
  auto signals = quitOnSignals(rt, service->ctl);
  std::thread loop([&rt] { rt.run(); });
  Error err = service->Wait();
  // Everything stops while the loop still runs; then the loop, the signal handler and the
  // service go, all before the runtime they live on.
  service->Stop();
  rt.stop();
  loop.join();
  signals.reset();
  service.reset();
  return err;
}

}  // namespace varkel::service
