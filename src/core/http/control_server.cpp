// The control API's HTTP/1.1 server on Beast: one coroutine per connection, requests handled one
// after another on it, every wait bounded (header, body, write).
#include "core/http/control_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <thread>

#include "lib/base/gofmt.h"
#include "lib/base/log.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"
#include "lib/base/text.h"
#include "platform/peer_owner.h"

namespace varkel::http {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Largest body read on a path the guard gave no limit (no such handler exists; this only bounds
// memory).
constexpr std::size_t kDefaultBodyCap = 1 << 20;

// Percent-decoding of a URL path ("+" stays "+"). nullopt on a malformed escape.
std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = text::hexVal(s[i + 1]), lo = text::hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits a request target into host (absolute form only), path and query.
bool parseTarget(std::string_view target, std::string& host, std::string& path, std::string& query) {
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    std::size_t scheme = 0;
    if (rest.rfind("http://", 0) == 0) scheme = 7;
    else if (rest.rfind("https://", 0) == 0) scheme = 8;
    else return false;
    rest.remove_prefix(scheme);
    auto slash = rest.find_first_of("/?");
    host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest[0] == '?') {
      query = std::string(rest.substr(1));
      path = "/";
      return true;
    }
  }
  auto q = rest.find('?');
  auto p = unescapePath(rest.substr(0, q));
  if (!p) return false;
  path = std::move(*p);
  if (q != std::string_view::npos) query = std::string(rest.substr(q + 1));
  return true;
}

Result<uint32_t> kernelPeerUid(const tcp::endpoint& local, const tcp::endpoint& remote) {
  return platform::peerSocketUid(
      {local.address().to_string(), local.port(), remote.address().to_string(), remote.port()});
}

}  // namespace

struct ControlServer::Session {
  explicit Session(tcp::socket sock) : stream(std::move(sock)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  bool sent100 = false;
  bool unreadable = false;   // the connection cannot carry another request
  Result<uint32_t> peerUid;  // the account at the other end, asked once
};

ControlServer::ControlServer(asio::any_io_executor ex, ControlHandler handler, ControlServerOptions opts)
    : ex_(std::move(ex)),
      handler_(std::move(handler)),
      opts_(std::move(opts)),
      sessionTasks_(opts_.scope ? TaskScope(*opts_.scope) : TaskScope()) {
  if (!opts_.peerUid) opts_.peerUid = kernelPeerUid;
}

ControlServer::~ControlServer() = default;

void ControlServer::close() {
  asio::dispatch(ex_, [self = shared_from_this()] { self->closeOnLoop(); });
}

void ControlServer::closeOnLoop() {
  closed_ = true;
  boost::system::error_code ec;
  if (ln_) ln_->close(ec);
  for (const auto& s : sessions_) {
    beast::get_lowest_layer(s->stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(s->stream).socket().close(ec);
  }
}

Task<Error> ControlServer::serve(tcp::acceptor ln) {
  auto self = shared_from_this();
  ln_.emplace(std::move(ln));
  std::string where = endpointText(ln_->local_endpoint());
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto [ec, sock] = co_await ln_->async_accept(kUseTuple);
    if (closed_) co_return Error(kServerClosed);
    if (ec) {
      if (!passingAcceptError(ec)) co_return wrap("accept tcp " + where + ": ", errorFrom(ec));
      // Running out of descriptors (like the other temporary accept errors) passes: back off,
      // 5 ms first and doubling up to 1 s, instead of spinning.
      backoff =
          backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logf("http: Accept error: {}; retrying in {}", errorFrom(ec).text(), goDuration(backoff));
      co_await sleepFor(backoff);
      if (closed_) co_return Error(kServerClosed);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto s = std::make_shared<Session>(std::move(sock));
    sessions_.insert(s);
    if (!sessionTasks_.spawn(ex_, sessionTask(self, s))) {
      sessions_.erase(s);  // the owner has stopped: the connection is dropped unserved
    }
  }
}

Task<void> ControlServer::sessionTask(std::shared_ptr<ControlServer> self, std::shared_ptr<Session> s) {
  // A cancelled connection is let go of too (its socket closes with the last reference).
  struct Forget {
    ControlServer& srv;
    std::shared_ptr<Session> s;
    ~Forget() { srv.sessions_.erase(s); }
  } forget{*self, s};
  co_await self->runSession(std::move(s));
}

Task<void> ControlServer::runSession(std::shared_ptr<Session> s) {
  // Plain arguments only: GCC 12 destroys class temporaries passed to a coroutine by value twice.
  auto writeRaw = [](std::shared_ptr<Session> s, int status, const char* reason) -> Task<void> {
    std::string text = std::to_string(status) + " " + reason;
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = text;
    res.prepare_payload();
    s->stream.expires_after(std::chrono::seconds(5));
    co_await http::async_write(s->stream, res, kUseTuple);
  };

  // The socket's owner cannot change while it stays connected, so one answer serves every request
  // of the connection.
  {
    auto& sock = beast::get_lowest_layer(s->stream).socket();
    boost::system::error_code lec, rec;
    auto local = sock.local_endpoint(lec);
    auto remote = sock.remote_endpoint(rec);
    if (lec || rec) {
      s->peerUid = wrap("peer owner: ", errorFrom(lec ? lec : rec));
    } else {
      s->peerUid = opts_.peerUid(local, remote);
    }
  }

  while (!closed_) {
    s->parser.emplace();
    s->parser->header_limit(static_cast<std::uint32_t>(opts_.maxHeaderBytes));
    s->parser->body_limit(boost::none);  // the guard sets the limit once the path is known
    s->sent100 = false;
    s->stream.expires_after(opts_.headerTimeout);
    auto [ec, n] = co_await http::async_read_header(s->stream, s->buffer, *s->parser, kUseTuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await writeRaw(s, 431, "Request Header Fields Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await writeRaw(s, 400, "Bad Request");
      }
      break;
    }
    s->stream.expires_never();
    const auto& msg = s->parser->get();

    ControlRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    std::string targetHost;
    bool badRequest = !parseTarget(req.target, targetHost, req.path, req.query);
    std::size_t hostCount = 0;
    for (const auto& h : req.headers) {
      if (beast::iequals(h.first, "Host")) hostCount++;
    }
    if (msg.version() >= 11 && hostCount != 1) badRequest = true;
    if (hostCount > 1) badRequest = true;
    if (badRequest) {
      co_await writeRaw(s, 400, "Bad Request");
      break;
    }
    req.host = targetHost.empty() ? req.header("Host") : targetHost;
    req.peerUid = s->peerUid;
    req.bodyReader = [this, s](ControlRequest& r) -> Task<Result<std::string>> {
      bool expectContinue = beast::iequals(r.header("Expect"), "100-continue");
      return readBodyOf(s, r.bodyLimit.value_or(kDefaultBodyCap), expectContinue);
    };

    ControlResponse resp;
    try {
      co_await handler_(req, resp);
    } catch (const std::exception& e) {
      logf("http: panic serving {}: {}", endpointText(beast::get_lowest_layer(s->stream).socket().remote_endpoint()),
           e.what());
      break;
    }
    if (closed_) break;

    http::response<http::string_body> res{static_cast<http::status>(resp.status), msg.version()};
    for (const auto& [k, v] : resp.headers) res.insert(k, v);
    bool keep = msg.keep_alive() && !s->unreadable && s->parser->is_done();
    if (req.method == "HEAD") {
      res.content_length(resp.body.size());
    } else {
      res.body() = std::move(resp.body);
      res.prepare_payload();
    }
    res.keep_alive(keep);
    s->stream.expires_after(opts_.writeTimeout);
    auto [wec, wn] = co_await http::async_write(s->stream, res, kUseTuple);
    if (wec || !keep) break;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(s->stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(s->stream).socket().close(ignored);
  sessions_.erase(s);
}

Task<Result<std::string>> ControlServer::readBodyOf(std::shared_ptr<Session> s, std::size_t limit,
                                                    bool expectContinue) {
  auto self = shared_from_this();
  auto& p = *s->parser;
  if (p.is_done()) co_return std::string(p.get().body());
  const Error tooLarge("http: request body too large");
  if (auto cl = p.content_length(); cl && *cl > limit) {
    s->unreadable = true;
    co_return tooLarge;
  }
  if (expectContinue && p.get().version() >= 11 && !s->sent100) {
    s->sent100 = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    s->stream.expires_after(opts_.writeTimeout);
    auto [ec, n] = co_await asio::async_write(s->stream, asio::buffer(kContinue), kUseTuple);
    if (ec) {
      s->unreadable = true;
      co_return errorFrom(ec);
    }
  }
  p.body_limit(limit);
  s->stream.expires_after(opts_.bodyTimeout);
  auto [ec, n] = co_await http::async_read(s->stream, s->buffer, p, kUseTuple);
  s->stream.expires_never();
  if (ec) {
    s->unreadable = true;
    if (ec == http::error::body_limit) co_return tooLarge;
    if (ec == beast::error::timeout) co_return Error(kIOTimeout);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) co_return Error(kUnexpectedEOF);
    co_return errorFrom(ec);
  }
  co_return std::string(p.get().body());
}

Result<tcp::acceptor> listenTCP(const asio::any_io_executor& ex, const std::string& address) {
  auto hp = netSplitHostPort(address);
  if (!hp.ok()) return wrap("listen tcp: ", hp.error());
  // getaddrinfo wraps numeric ports above 65535 instead of refusing them.
  if (!hp->port.empty() && hp->port.find_first_not_of("0123456789") == std::string::npos &&
      (hp->port.size() > 5 || std::stoul(hp->port) > 65535)) {
    return Error("listen tcp: address " + hp->port + ": invalid port");
  }
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto flags = tcp::resolver::passive;
  if (hp->host.empty()) flags |= tcp::resolver::numeric_host;
  std::vector<tcp::endpoint> eps;
  if (hp->host.empty()) {
    auto port = resolver.resolve(tcp::v4(), "0.0.0.0", hp->port, tcp::resolver::numeric_host, ec);
    if (ec) return wrap("listen tcp " + address + ": ", errorFrom(ec));
    // ":port" listens on every address: the IPv6 wildcard with IPv4 taken too, or the IPv4
    // wildcard where no IPv6 socket can be opened.
    eps.emplace_back(asio::ip::address_v6::any(), port.begin()->endpoint().port());
    eps.emplace_back(asio::ip::address_v4::any(), port.begin()->endpoint().port());
  } else {
    auto res = resolver.resolve(hp->host, hp->port, flags, ec);
    if (ec) return Error("listen tcp " + address + ": lookup " + hp->host + ": " + errorFrom(ec).text());
    for (const auto& r : res) {
      if (r.endpoint().address().is_v4()) eps.push_back(r.endpoint());
    }
    for (const auto& r : res) {
      if (r.endpoint().address().is_v6()) eps.push_back(r.endpoint());
    }
    if (eps.empty()) return Error("listen tcp " + address + ": no suitable address found");
  }
  Error last;
  for (const auto& ep : eps) {
    tcp::acceptor a(ex);
    a.open(ep.protocol(), ec);
    if (ec) {
      last = wrap("listen tcp " + address + ": socket: ", errorFrom(ec));
      continue;
    }
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) return wrap("listen tcp " + address + ": bind: ", errorFrom(ec));
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return wrap("listen tcp " + address + ": listen: ", errorFrom(ec));
    return a;
  }
  return last;
}

Result<tcp::acceptor> listenRetry(const asio::any_io_executor& ex, const std::string& address, ListenRetry retry) {
  auto deadline = std::chrono::steady_clock::now() + retry.window;
  for (bool told = false;; told = true) {
    auto r = listenTCP(ex, address);
    if (r.ok() || std::chrono::steady_clock::now() > deadline) return r;
    // Once per address: a busy port is retried quietly after that.
    if (!told) logf("{}; retrying for {}", r.error().text(), goDuration(retry.window));
    std::this_thread::sleep_for(retry.interval);
  }
}

}  // namespace varkel::http
