// The exchanger's configuration, broker operations, bridge session, exit streams, status and node
// list, and the direct-node dial. Routing lives in route.cpp.
#include "core/tunnel/exchanger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ctime>
#include <exception>

#include "lib/base/gofmt.h"
#include "lib/base/http_client.h"
#include "lib/base/log.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"
#include "lib/base/text.h"
#include "lib/jrpc/jrpc.h"
#include "lib/node/node.h"
#include "lib/obfs/obfs.h"
#include "platform/bind_device.h"

namespace varkel::tunnel {

namespace {

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// A token is reused until this many seconds before its expiry.
constexpr int64_t kTokenSlack = 60;

}  // namespace

// ---- status -------------------------------------------------------------------------------------

json ExchangerStatus::toJSON() const {
  json j = json::object();
  j["connected"] = connected;
  j["bridge"] = bridge;
  j["exit"] = exit;
  j["uid"] = uid;
  j["broker_url"] = brokerURL;
  j["broker_ok"] = brokerOK;
  return j;
}

// ---- construction and configuration ------------------------------------------------------------

Exchanger::Exchanger(const config::Config& cfg, asio::thread_pool& blocking, LogFn log, ExchangerOptions opts)
    : blocking_(blocking), log_(std::move(log)), opts_(std::move(opts)) {
  if (!opts_.bindControl) opts_.bindControl = platform::bindToAddressDevice;
  if (!opts_.scope) opts_.scope = std::make_shared<TaskScope>();
  // The exchanger holds the scope, so it outlives every session made here.
  opts_.session.scope = opts_.scope.get();
  // Node dials (lib/node) pin their sockets through the same platform service.
  node::setBindDevice(opts_.bindControl);
  auto start = std::make_shared<config::Config>(cfg);
  // Starts in broker mode whatever the record says; connection control hands the node over.
  start->DirectNode = protocol::NodeDescriptor();
  cfg_.store(std::move(start));
}

Exchanger::~Exchanger() {
  std::unique_lock lock(mu_);
  if (sess_) sess_->close();
}

void Exchanger::logLine(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    varkel::logLine(line);
  }
}

void Exchanger::updateConfig(const config::Config& cfg) {
  std::unique_lock lock(mu_);
  // Handlers hand their copies over when their saves are done, not in the order of their
  // changes: a copy older than the one held would undo the newer change until the next one.
  if (cfg.seq < cfg_.load()->seq) return;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(cfg.LocalBindIP, ec);
  if (cfg.LocalBindIP.empty() || ec) {
    node::SetBindIP(std::nullopt);
  } else {
    node::SetBindIP(addr);
  }
  cfg_.store(std::make_shared<const config::Config>(cfg));
  directMode_ = !cfg.DirectNode.address.empty();
  directNode_ = directMode_ ? cfg.DirectNode : protocol::NodeDescriptor();
}

config::Config Exchanger::currentCfg() const { return *cfg_.load(); }

std::shared_ptr<const config::Config> Exchanger::cfgSnapshot() const { return cfg_.load(); }

std::unique_ptr<jrpc::Client> Exchanger::brokerClient() const {
  config::Config cfg = currentCfg();
  if (!cfg.DirectNode.address.empty()) return nullptr;
  return std::make_unique<jrpc::Client>(cfg.BrokerURL, opts_.brokerTimeout);
}

bool Exchanger::isConnected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

void Exchanger::setConnected(bool connected) {
  std::unique_lock lock(mu_);
  connected_ = connected;
}

void Exchanger::dropSession() {
  std::unique_lock lock(mu_);
  // A session can outlive a switch to a direct node (the node was selected while the broker path
  // ran); a disconnect ends it in either mode.
  if (sess_) {
    sess_->close();
    sess_.reset();
  }
  connected_ = false;
}

// ---- broker --------------------------------------------------------------------------------------

// Direct mode was switched on between the mode check and the client's creation: the broker is
// not to be used any more, so the operation is refused rather than skipped silently.
static Error noBrokerClient() { return Error("broker not in use: a direct node is configured"); }

Task<Error> Exchanger::authenticate() {
  if (isDirect()) co_return Error();
  config::Config cfg = currentCfg();
  protocol::Token cached;
  {
    std::shared_lock lock(mu_);
    cached = token_;
  }
  if (cfg.UID != 0 && cfg.UID == cached.uid && unixNow() < cached.exp - kTokenSlack) co_return Error();
  auto client = brokerClient();
  if (!client) co_return wrap("authenticate: ", noBrokerClient());
  protocol::AuthRequest req;
  req.uid = cfg.UID;
  req.secret = cfg.Secret;
  protocol::AuthResponse resp;
  Error err = co_await client->Call("v1.authenticate", req, &resp);
  if (err) co_return wrap("authenticate: ", err);
  logLine(fmt::format("authenticated as uid={}", resp.token.uid));
  {
    std::unique_lock lock(mu_);
    token_ = resp.token;
  }
  co_return Error();
}

Task<Error> Exchanger::refreshRoutes() {
  if (isDirect()) co_return Error();
  protocol::GetRoutesRequest req;
  {
    std::shared_lock lock(mu_);
    req.token = token_;
  }
  auto client = brokerClient();
  if (!client) co_return wrap("get_routes: ", noBrokerClient());
  protocol::RouteResponse resp;
  Error err = co_await client->Call("v1.get_routes", req, &resp);
  if (err) co_return wrap("get_routes: ", err);
  {
    std::unique_lock lock(mu_);
    routes_ = resp;
  }
  logLine(fmt::format("broker granted exit {} with {} bridge(s)", goQuote(resp.exit.hostname), resp.bridges.size()));
  co_return Error();
}

Task<Result<mux::SessionPtr>> Exchanger::establishSession() {
  if (isDirect()) {
    setConnected(true);
    co_return mux::SessionPtr();
  }
  Error authErr = co_await authenticate();
  if (authErr) co_return authErr;
  Error routesErr = co_await refreshRoutes();
  if (routesErr) co_return routesErr;
  protocol::RouteResponse routes;
  {
    std::shared_lock lock(mu_);
    routes = routes_;
  }
  if (routes.bridges.empty()) co_return Error("no bridges available from broker");
  // Only the first bridge: the broker orders them by preference and expects the client to use
  // that one; the others are not a fallback list.
  const protocol::BridgeDescriptor& bridge = routes.bridges.front();
  logLine(fmt::format("dialing bridge {} ({})", bridge.name, bridge.addr));
  std::string used = localBindFor(bridge.addr);
  auto conn = co_await dialBridge(bridge);
  if (!conn.ok() && co_await rebound(conn.error(), used)) conn = co_await dialBridge(bridge);
  if (!conn.ok()) co_return wrap("dial bridge: ", conn.error());
  mux::SessionPtr sess = mux::newSession(std::move(*conn), nullptr, opts_.session);
  mux::SessionPtr old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(sess_, sess);
  }
  if (old) old->close();
  co_return sess;
}

Task<Error> Exchanger::establish() {
  auto r = co_await establishSession();
  co_return r.error();
}

Task<void> Exchanger::connectLoop(SignalPtr stop) {
  while (!stop->fired()) {
    if (isDirect()) {
      setConnected(true);
      co_await stop->wait();
      co_return;
    }
    auto est = co_await establishSession();
    if (!est.ok()) {
      logLine("route: " + est.error().text());
      bool stopped = co_await stop->waitFor(opts_.retryWait);
      if (stopped) co_return;
      continue;
    }
    mux::SessionPtr mine = *est;
    if (stop->fired()) {
      // Disconnected while this pass was establishing: the disconnect already dropped whatever
      // session existed then, so the one made here must not outlive it.
      std::unique_lock lock(mu_);
      if (mine && sess_ == mine) {
        sess_->close();
        sess_.reset();
        connected_ = false;
      }
      co_return;
    }
    setConnected(true);
    auto ex = co_await asio::this_coro::executor;
    mux::SessionPtr watched = currentSession();
    for (;;) {
      SignalPtr died = sessDied(watched, ex);
      // Also woken by stop: a stop without a session change (program shutdown) must end the loop.
      co_await died->waitFor(std::chrono::steady_clock::duration::max(), stop);
      if (!died->fired()) co_return;
      // A connect's own establish may have replaced the session this loop made; the newer one is
      // kept, so the loop watches it instead of dialling again and cutting its streams.
      mux::SessionPtr now = currentSession();
      if (!now || now == watched || now->isClosed()) break;
      watched = std::move(now);
    }
    // A disconnect closes the session and stops the loop at once: that is no break, and
    // nothing reconnects.
    if (stop->fired()) co_return;
    setConnected(false);
    logLine("bridge session broke; reconnecting");
    bool stopped = co_await stop->waitFor(opts_.reconnectWait);
    if (stopped) co_return;
  }
}

namespace {

Task<void> watchSession(mux::SessionPtr sess, SignalPtr died) {
  // A cancelled watcher fires too: nobody may be left waiting on it.
  try {
    co_await sess->done();
  } catch (...) {
    died->fire();
    throw;
  }
  died->fire();
}

}  // namespace

mux::SessionPtr Exchanger::currentSession() const {
  std::shared_lock lock(mu_);
  return sess_;
}

std::optional<asio::any_io_executor> Exchanger::sessionLoop() const {
  std::shared_lock lock(mu_);
  if (directMode_ || !sess_ || sess_->isClosed()) return std::nullopt;
  return sess_->executor();
}

SignalPtr Exchanger::sessDied(const mux::SessionPtr& sess, const asio::any_io_executor& ex) {
  auto died = std::make_shared<Signal>();
  if (!sess || sess->isClosed()) {
    died->fire();
    return died;
  }
  // The watcher waits on the session's own end signal, so it fires as soon as the session ends
  // and keeps nothing but the session and the signal alive.
  if (!opts_.scope->spawn(ex, watchSession(sess, died))) died->fire();
  return died;
}

namespace {

// Opens the exit stream on the session's own loop and runs the exit handshake there; the stream
// comes back ready for use on here.
Task<Result<ExitStream>> openExit(mux::SessionPtr sess, std::string routeText, std::string target,
                                  protocol::ExitDescriptor exit, std::chrono::steady_clock::duration timeout,
                                  asio::any_io_executor here) {
  auto opened = co_await sess->openTimeout(std::move(routeText), timeout);
  if (!opened.ok()) co_return opened.error();
  mux::StreamPtr st = std::move(*opened);

  std::string line = target + "\n";
  IoResult w = co_await st->write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  if (!w.ok()) {
    (void)co_await st->close();
    co_return w.err;
  }
  st->setReadDeadline(Clock::now() + timeout);
  uint8_t status = 0;
  Error rerr = co_await readFull(*st, std::span(&status, 1));
  if (rerr) {
    (void)co_await st->close();
    co_return wrap("exit handshake: ", rerr);
  }
  st->setReadDeadline(kNoDeadline);
  if (status != 0) {
    (void)co_await st->close();
    co_return Error("exit refused: dial target failed");
  }
  ExitStream out;
  out.stream = mux::onLoop(std::move(st), here);
  out.exit = std::move(exit);
  co_return out;
}

}  // namespace

Task<Result<ExitStream>> Exchanger::streamFor(std::string target) {
  mux::SessionPtr sess;
  protocol::RouteResponse routes;
  protocol::Token token;
  {
    std::shared_lock lock(mu_);
    sess = sess_;
    routes = routes_;
    token = token_;
  }
  if (!sess || sess->isClosed()) co_return Error("not connected to any bridge");
  protocol::ExitRoute route;
  route.hostname = routes.exit.hostname;
  route.token = token;
  std::string routeText = route.EncodeTarget();
  auto here = co_await asio::this_coro::executor;
  auto open =
      openExit(sess, std::move(routeText), std::move(target), std::move(routes.exit), opts_.streamTimeout, here);
  // The session lives on one loop; a connection of another loop opens its stream there.
  if (sess->executor() == here) co_return co_await std::move(open);
  co_return co_await asio::co_spawn(sess->executor(), std::move(open), asio::use_awaitable);
}

// One probe of the broker in flight at a time: a status page polls every second, and a broker
// that accepts but never answers must not collect a pile of identical requests.
struct Exchanger::BrokerProbe {
  explicit BrokerProbe(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  std::string url;
  bool finished = false;
  bool ok = false;
  asio::steady_timer done;  // cancelled when the answer is in
};

namespace {

// Runs apart from every caller, so a caller that goes away does not end the probe the others
// wait for; the time-out bounds it.
Task<void> runBrokerProbe(std::shared_ptr<Exchanger::BrokerProbe> p, std::chrono::milliseconds timeout) {
  HttpClientOptions ho;
  ho.timeout = timeout;
  HttpClient hc(co_await asio::this_coro::executor, ho);
  HttpRequest req;
  req.url = p->url;
  bool ok = false;
  try {
    auto r = co_await hc.request(std::move(req));
    ok = r.ok() && r->status == 200;
  } catch (...) {
    // Cancelled: the callers waiting on the probe get a "down" answer rather than none.
    p->finished = true;
    p->done.cancel();
    throw;
  }
  p->ok = ok;
  p->finished = true;
  p->done.cancel();
}

}  // namespace

Task<bool> Exchanger::probeBroker(std::string url) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<BrokerProbe> p;
  bool start = false;
  {
    std::unique_lock lock(mu_);
    if (probe_ && !probe_->finished && probe_->url == url) {
      p = probe_;
    } else {
      p = std::make_shared<BrokerProbe>(ex);
      p->url = url;
      probe_ = p;
      start = true;
    }
  }
  if (start) {
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.probeTimeout);
    if (!opts_.scope->spawn(ex, runBrokerProbe(p, timeout))) {
      p->finished = true;  // nothing runs once the owner has stopped: the broker counts as down
    }
  }
  if (!p->finished) {
    boost::system::error_code ec;
    co_await p->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return p->finished && p->ok;
}

Task<ExchangerStatus> Exchanger::status() {
  ExchangerStatus s;
  bool direct = false;
  {
    std::shared_lock lock(mu_);
    s.connected = connected_;
    auto cfg = cfg_.load();
    s.uid = cfg->UID;
    s.brokerURL = cfg->BrokerURL;
    direct = directMode_;
    if (directMode_) {
      s.bridge = directNode_.name;
      s.exit = directNode_.address;
    } else if (connected_ && !routes_.bridges.empty()) {
      s.bridge = routes_.bridges.front().name;
      s.exit = routes_.exit.hostname;
    }
  }
  if (!direct && !s.brokerURL.empty()) s.brokerOK = co_await probeBroker(s.brokerURL + "/v1/info");
  co_return s;
}

Task<Result<std::vector<protocol::NodeDescriptor>>> Exchanger::fetchNodes() {
  std::vector<protocol::NodeDescriptor> direct;
  {
    std::shared_lock lock(mu_);
    if (directMode_) direct.push_back(directNode_);
  }
  if (!direct.empty()) co_return direct;
  // Asking with no token (or an expired one) only earns a refusal in the broker's log: get one
  // first. A valid cached token makes this a no-op.
  if (Error authErr = co_await authenticate()) co_return authErr;
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    protocol::GetNodesRequest req;
    {
      std::shared_lock lock(mu_);
      req.token = token_;
    }
    auto client = brokerClient();
    if (!client) co_return noBrokerClient();
    protocol::GetNodesResponse resp;
    last = co_await client->Call("v1.get_nodes", req, &resp);
    if (!last) co_return std::move(resp.nodes);
    if (attempt == 1) break;
    const std::string& t = last.text();
    bool tokenRejected = t.find("bad token") != std::string::npos || t.find("invalid token") != std::string::npos ||
                         t.find("expired") != std::string::npos;
    if (!tokenRejected) break;
    {
      // The broker refused the cached token: a fresh one is needed whatever its expiry says.
      std::unique_lock lock(mu_);
      token_ = protocol::Token();
    }
    Error authErr = co_await authenticate();
    if (authErr) co_return authErr;
  }
  co_return last;
}

// ---- direct node --------------------------------------------------------------------------------

bool Exchanger::isDirect() const {
  std::shared_lock lock(mu_);
  return directMode_;
}

protocol::NodeDescriptor Exchanger::directNodeInfo() const {
  std::shared_lock lock(mu_);
  return directNode_;
}

Task<Result<ConnPtr>> Exchanger::dialDirect(std::string target) {
  auto bound = node::bindIP();
  std::string used = bound ? bound->to_string() : "";
  auto c = co_await dialDirectOnce(target);
  if (!c.ok() && co_await rebound(c.error(), used)) c = co_await dialDirectOnce(target);
  if (!c.ok()) {
    logLine("dialDirect failed: " + c.error().text());
    co_return c.error();
  }
  logLine("dialDirect ok: " + target);
  co_return c;
}

Task<Result<ConnPtr>> Exchanger::dialDirectOnce(const std::string& target) {
  protocol::NodeDescriptor n = directNodeInfo();
  if (n.address.empty()) co_return Error("no direct node configured");
  auto tr = node::For(n.protocol);
  if (!tr.ok()) co_return tr.error();
  // A fresh limit of its own, whatever the caller's: it bounds the TCP connect to the node only.
  co_return co_await (*tr)->Dial(opts_.directDialTimeout, n, target);
}

Task<Result<ConnPtr>> Exchanger::dialBridge(const protocol::BridgeDescriptor& bridge) {
  std::string local = localBindFor(bridge.addr);
  obfs::Options oo;
  if (!local.empty() && opts_.bindControl) {
    auto bindControl = opts_.bindControl;
    oo.control = [bindControl, local](int fd) { return bindControl(fd, local); };
  }
  auto conn = co_await obfs::dialWithLocal(bridge.addr, local, opts_.bridgeDialTimeout, oo);
  if (!conn.ok()) co_return conn.error();
  co_return ConnPtr(std::move(*conn));
}

// ---- the bind address ------------------------------------------------------------------------

bool isLoopbackHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  std::string h = text::asciiLower(host);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  if (!ec) {
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    return addr.is_loopback() || addr.is_unspecified();
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h == "localhost" || h.ends_with(".localhost");
}

std::string Exchanger::localBindFor(std::string_view target) const {
  auto cfg = cfg_.load();
  const std::string& bind = cfg->LocalBindIP;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(bind, ec);
  if (bind.empty() || ec) return "";
  auto hp = splitHostPort(target);
  std::string_view host = hp.ok() ? std::string_view(hp->host) : target;
  if (isLoopbackHost(host)) return "";
  return addr.to_string();
}

std::string Exchanger::bindIP() const { return cfg_.load()->LocalBindIP; }

void Exchanger::setRebind(RebindFn fn) {
  std::unique_lock lock(mu_);
  rebind_ = std::move(fn);
}

Task<bool> Exchanger::rebound(const Error& err, std::string usedBind) {
  if (usedBind.empty() || !err.is(kAddrNotAvailable)) co_return false;
  RebindFn fn;
  {
    std::shared_lock lock(mu_);
    fn = rebind_;
  }
  if (!fn) co_return false;
  logLine("local address " + usedBind + " is gone; finding the physical interface again");
  co_await fn();
  std::string now = bindIP();
  co_return !now.empty() && now != usedBind;
}

}  // namespace varkel::tunnel
