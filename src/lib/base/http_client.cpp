#include "lib/base/http_client.h"
#include "lib/base/log.h"
#include "lib/base/name_lookup.h"
#include "lib/base/own_socket.h"

#include <curl/curl.h>
#include <fmt/format.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <boost/asio/co_spawn.hpp>
#ifdef _WIN32
#include <boost/asio/generic/stream_protocol.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <mutex>
#include <unordered_map>

namespace varkel::base {

namespace {

std::once_flag gCurlOnce;

std::mutex gBindMu;
std::string gBindIface;

// True for URLs whose host is a loopback name or address; those never leave through an interface.
bool loopbackURL(const std::string& url) {
  auto at = url.find("://");
  std::string rest = at == std::string::npos ? url : url.substr(at + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto user = rest.rfind('@'); user != std::string::npos) rest = rest.substr(user + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') host = rest.substr(1, rest.find(']') - 1);
  else host = rest.substr(0, rest.find(':'));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

void globalInit() {
  std::call_once(gCurlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string methodTitle(const std::string& m) {
  // Error texts name the method with only its first letter upper-case: Get, Post, Put.
  std::string out;
  for (std::size_t i = 0; i < m.size(); i++) {
    char c = m[i];
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string errorPrefix(const HttpRequest& req) { return methodTitle(req.method) + " \"" + req.url + "\": "; }

// Whether the transport may send req a second time: libcurl silently repeats a request on a fresh
// connection when a kept-alive one it reused closes before any answer, and that is harmless only
// for a request without side effects.
bool safeToRepeat(const HttpRequest& req) {
  const std::string& m = req.method;
  return req.body.empty() && (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE");
}

Error canceledError(const HttpRequest& req) { return Error(errorPrefix(req) + "context canceled", ErrKind::kCanceled); }

// One request in flight. It lives as long as either its coroutine or the multi handle needs it.
struct Transfer {
  explicit Transfer(const asio::any_io_executor& ex) : signal(ex, asio::steady_timer::time_point::max()) {}
  HttpRequest req;
  CURL* easy = nullptr;
  curl_slist* hdrs = nullptr;
  curl_slist* resolve = nullptr;  // the host's addresses found by the bound lookup
  HttpResponse resp;
  std::size_t maxBody = 0;
  bool cutBody = false;
  bool tooLarge = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Set once the outcome is in `result`; `signal` is then cancelled to wake the coroutine.
  bool done = false;
  Result<HttpResponse> result;
  asio::steady_timer signal;
};

bool boundRequests() {
  std::lock_guard lk(gBindMu);
  return !gBindIface.empty();
}

// A request that leaves through the bound interface must not have its host looked up by the
// system resolver (in global mode those queries would enter the adapter): the bound lookup finds
// the addresses and libcurl is handed them. Nothing to do for address literals and loopback.
Task<Error> resolveBound(Transfer& t, const HttpClientOptions& opts) {
  auto lookup = boundLookup();
  if (!lookup || !boundRequests() || loopbackURL(t.req.url)) co_return Error();
  CURLU* u = curl_url();
  if (u == nullptr) co_return Error();
  std::string host, port;
  if (curl_url_set(u, CURLUPART_URL, t.req.url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) host = h;
    if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) port = p;
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(u);
  // A URL libcurl cannot read fails in the transfer with libcurl's own message.
  if (host.empty() || port.empty() || host.front() == '[') co_return Error();
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (!ec) co_return Error();
  auto limit = opts.connectTimeout.count() > 0 ? opts.connectTimeout
               : opts.timeout.count() > 0      ? opts.timeout
                                               : std::chrono::milliseconds(std::chrono::seconds(30));
  auto addrs = co_await lookupBound(*lookup, host, limit);
  if (!addrs.ok()) {
    co_return Error(errorPrefix(t.req) + "dial tcp: " + addrs.error().text(), addrs.error().kind(), &kHttpNotConnected);
  }
  std::string entry = host + ":" + port + ":";
  for (std::size_t i = 0; i < addrs->size(); ++i) entry += (i ? "," : "") + (*addrs)[i].to_string();
  t.resolve = curl_slist_append(nullptr, entry.c_str());
  co_return Error();
}

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  if (t->maxBody != 0 && t->resp.body.size() + n > t->maxBody) {
    if (t->cutBody) t->resp.body.append(data, t->maxBody - t->resp.body.size());
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->resp.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (redirect or 100-continue): start over.
    t->resp.headers.clear();
    auto sp = line.find(' ');
    t->resp.statusText = sp == std::string::npos ? "" : line.substr(sp + 1);
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b);
    t->resp.headers.emplace(std::move(name), std::move(value));
  }
  return n;
}

}  // namespace

std::string HttpResponse::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

bool httpNotConnected(const Error& e) { return !e.ok() && e.is(kHttpNotConnected); }

// The multi handle and the Asio side of its sockets and timer. Everything here runs on `ex`'s
// thread; libcurl's callbacks only record what to watch, the handlers drive the transfers.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  // A socket libcurl asked us to watch. Asio does not own the descriptor: it is released before
  // libcurl closes it.
  struct Sock {
    explicit Sock(const asio::any_io_executor& ex) : sd(ex) {}
#ifdef _WIN32
    // Winsock sockets are not descriptors: a socket object of the socket's own family waits.
    using Handle = asio::generic::stream_protocol::socket;
#else
    using Handle = asio::posix::stream_descriptor;
#endif
    Handle sd;
    int want = 0;  // CURL_POLL_IN / OUT bits
    bool reading = false;
    bool writing = false;
  };

  Impl(asio::any_io_executor e, HttpClientOptions o) : ex(std::move(e)), opts(std::move(o)), timer(ex) {
    globalInit();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    if (opts.cookieJar) {
      share = curl_share_init();
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    }
  }

  ~Impl() {
    cancelAll();
    // Cleaning up closes the cached connections through onClose, which lets go of their
    // descriptors first.
    curl_multi_cleanup(multi);
    for (auto& [fd, s] : socks) { (void)s->sd.release(); }
    socks.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data, curl_lock_access, void* user) { static_cast<Impl*>(user)->shareMu.lock(); }
  static void unlock(CURL*, curl_lock_data, void* user) { static_cast<Impl*>(user)->shareMu.unlock(); }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->forget(fd);
      return 0;
    }
    auto& s = self->socks[fd];
    if (!s) {
      s = std::make_shared<Sock>(self->ex);
      boost::system::error_code ec;
#ifdef _WIN32
      sockaddr_storage addr{};
      int len = sizeof addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        self->socks.erase(fd);
        return -1;
      }
      s->sd.assign(asio::generic::stream_protocol(addr.ss_family, IPPROTO_TCP), fd, ec);
#else
      s->sd.assign(fd, ec);
#endif
      if (ec) {
        self->socks.erase(fd);
        return -1;
      }
    }
    s->want = what;
    self->arm(fd, s);
    return 0;
  }

  static curl_socket_t onOpen(void* clientp, curlsocktype, struct curl_sockaddr* a) {
    (void)clientp;
#ifdef _WIN32
    // Overlapped, so the loop can wait on it, and not inherited by programs this one starts.
    curl_socket_t fd =
        ::WSASocketW(a->family, a->socktype, a->protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) return CURL_SOCKET_BAD;
    return fd;
#else
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // A socket the kill switch cannot mark would be rejected by its table: fail it here instead.
    if (Error e = prepareOwnSocket(fd)) {
      logf("http: {}", e.text());
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
#endif
  }

  static int onClose(void* clientp, curl_socket_t fd) {
    static_cast<Impl*>(clientp)->forget(fd);
#ifdef _WIN32
    return ::closesocket(fd);
#else
    return ::close(fd);
#endif
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer.cancel();
    if (timeoutMs < 0) return 0;
    self->timer.expires_after(std::chrono::milliseconds(timeoutMs));
    // libcurl must not be re-entered from its own callback: the handler runs later, on the loop.
    self->timer.async_wait([w = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto me = w.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void forget(curl_socket_t fd) {
    auto it = socks.find(fd);
    if (it == socks.end()) return;
    // Pending waits end with operation_aborted; the descriptor stays open for libcurl.
    (void)it->second->sd.release();
    socks.erase(it);
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Sock>& s) {
    auto handler = [w = weak_from_this(), fd, s](int select) {
      return [w, fd, s, select](boost::system::error_code ec) {
        (select == CURL_CSELECT_IN ? s->reading : s->writing) = false;
        if (ec) return;
        auto me = w.lock();
        if (!me) return;
        auto it = me->socks.find(fd);
        // The socket was given back (and its number perhaps reused) meanwhile.
        if (it == me->socks.end() || it->second != s) return;
        if ((s->want & (select == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
        // No direction given: libcurl checks both itself and reads first, so an early answer
        // (a 413 while the body is still going out) is read before the failed send is seen.
        me->action(fd, 0);
        it = me->socks.find(fd);
        if (it != me->socks.end() && it->second == s) me->arm(fd, s);
      };
    };
    if ((s->want & CURL_POLL_IN) != 0 && !s->reading) {
      s->reading = true;
      s->sd.async_wait(Sock::Handle::wait_read, handler(CURL_CSELECT_IN));
    }
    if ((s->want & CURL_POLL_OUT) != 0 && !s->writing) {
      s->writing = true;
      s->sd.async_wait(Sock::Handle::wait_write, handler(CURL_CSELECT_OUT));
    }
  }

  void action(curl_socket_t fd, int select) {
    int running = 0;
    curl_multi_socket_action(multi, fd, select, &running);
    drain();
  }

  // Collects finished transfers.
  void drain() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode rc = m->data.result;
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      finish(*t, rc);
    }
  }

  Error start(const std::shared_ptr<Transfer>& tp) {
    Transfer& t = *tp;
    const HttpRequest& req = t.req;
    CURL* h = curl_easy_init();
    if (h == nullptr) return Error(errorPrefix(req) + "cannot create a request");
    t.easy = h;
    t.maxBody = opts.maxBody;
    t.cutBody = opts.cutBody;
    for (const auto& [k, v] : req.headers) t.hdrs = curl_slist_append(t.hdrs, fmt::format("{}: {}", k, v).c_str());
    // libcurl adds "Expect: 100-continue" to large bodies and waits for the server's go-ahead;
    // these requests never carry it, so servers see the same headers whatever the body's size.
    t.hdrs = curl_slist_append(t.hdrs, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    std::string bindIface;
    {
      std::lock_guard lk(gBindMu);
      bindIface = gBindIface;
    }
    if (!bindIface.empty() && !loopbackURL(req.url)) {
      bindIface = "if!" + bindIface;  // libcurl copies the text
      curl_easy_setopt(h, CURLOPT_INTERFACE, bindIface.c_str());
      if (t.resolve != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, t.resolve);
    }
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (!safeToRepeat(req)) {
      // libcurl repeats a request only when it went out on a reused connection, so one that
      // must not arrive twice gets a connection of its own, closed after it.
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.hdrs);
    curl_easy_setopt(h, CURLOPT_USERAGENT, opts.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // gzip etc., decoded transparently
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpen);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onClose);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    if (opts.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
    if (opts.connectTimeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opts.followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opts.verifyTLS ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opts.verifyTLS ? 2L : 0L);
    switch (opts.proxy) {
      case HttpClientOptions::Proxy::kEnvironment: break;  // libcurl reads http_proxy / https_proxy / no_proxy itself
      case HttpClientOptions::Proxy::kFixed: curl_easy_setopt(h, CURLOPT_PROXY, opts.proxyURL.c_str()); break;
      case HttpClientOptions::Proxy::kNone: curl_easy_setopt(h, CURLOPT_PROXY, ""); break;
    }
    if (share != nullptr) {
      curl_easy_setopt(h, CURLOPT_SHARE, share);
      curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // enable the cookie engine
    }
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    transfers.emplace(h, tp);
    CURLMcode mc = curl_multi_add_handle(multi, h);
    if (mc != CURLM_OK) {
      transfers.erase(h);
      release(t);
      return Error(errorPrefix(req) + curl_multi_strerror(mc));
    }
    return {};
  }

  void release(Transfer& t) {
    if (t.easy != nullptr) {
      transfers.erase(t.easy);
      curl_multi_remove_handle(multi, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    curl_slist_free_all(t.hdrs);
    curl_slist_free_all(t.resolve);
    t.resolve = nullptr;
    t.hdrs = nullptr;
  }

  void finish(Transfer& t, CURLcode rc) {
    CURL* h = t.easy;
    // Whether the connection (TCP, and TLS for https) was set up before the request ended.
    curl_off_t connectedAt = 0;
    curl_off_t tlsAt = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectedAt);
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tlsAt);
    bool https = t.req.url.rfind("https:", 0) == 0 || t.req.url.rfind("HTTPS:", 0) == 0;
    bool setUp = connectedAt > 0 && (!https || tlsAt > 0);
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.resp.status);
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) t.resp.effectiveURL = eff;
    release(t);
    t.done = true;
    t.result = outcome(t, rc, setUp);
    t.signal.cancel();
  }

  Result<HttpResponse> outcome(Transfer& t, CURLcode rc, bool setUp) {
    if (rc == CURLE_OK) return std::move(t.resp);
    std::string prefix = errorPrefix(t.req);
    if (t.tooLarge && t.cutBody) return std::move(t.resp);
    if (t.tooLarge) {
      return Error(prefix + "response body over the limit of " + std::to_string(opts.maxBody) + " bytes",
                   ErrKind::kOther, &kHttpBodyTooLarge);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && !setUp && opts.connectTimeout.count() > 0) {
      return Error(prefix + "connection set-up timed out (connect or TLS handshake)", ErrKind::kTimeout,
                   &kHttpNotConnected);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Error(prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                   ErrKind::kTimeout, setUp ? nullptr : &kHttpNotConnected);
    }
    std::string cause = t.errbuf[0] != 0 ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    bool notConnected =
        rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT;
    return Error(prefix + cause, ErrKind::kOther, notConnected ? &kHttpNotConnected : nullptr);
  }

  // Ends a transfer its coroutine gave up on.
  void abort(Transfer& t) {
    if (t.done) return;
    release(t);
    t.done = true;
    t.result = canceledError(t.req);
    t.signal.cancel();
  }

  void cancelAll() {
    while (!transfers.empty()) {
      std::shared_ptr<Transfer> t = transfers.begin()->second;
      abort(*t);
    }
  }

  asio::any_io_executor ex;
  HttpClientOptions opts;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::mutex shareMu;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
};

HttpClient::HttpClient(asio::any_io_executor ex, HttpClientOptions opts)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(opts))) {}

HttpClient::~HttpClient() { impl_->cancelAll(); }

const HttpClientOptions& HttpClient::options() const { return impl_->opts; }
const asio::any_io_executor& HttpClient::executor() const { return impl_->ex; }

Task<Result<HttpResponse>> HttpClient::request(HttpRequest req) {
  std::shared_ptr<Impl> impl = impl_;
  // The multi handle and its sockets belong to the client's loop: a caller on another loop runs
  // the request there and waits for it.
  if (co_await asio::this_coro::executor != impl->ex) {
    co_return co_await asio::co_spawn(impl->ex, request(std::move(req)), asio::use_awaitable);
  }
  auto t = std::make_shared<Transfer>(impl->ex);
  t->req = std::move(req);
  if (Error e = co_await resolveBound(*t, impl->opts)) co_return e;
  if (Error e = impl->start(t)) co_return e;
  // However the coroutine ends (cancelled, its frame destroyed), the transfer leaves the multi.
  struct Leave {
    Impl* impl;
    Transfer* t;
    ~Leave() { impl->abort(*t); }
  } leave{impl.get(), t.get()};
  boost::system::error_code ec;
  co_await t->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!t->done) impl->abort(*t);
  co_return std::move(t->result);
}

void setHTTPBindInterface(std::string name) {
  std::lock_guard lk(gBindMu);
  gBindIface = std::move(name);
}

}  // namespace varkel::base
