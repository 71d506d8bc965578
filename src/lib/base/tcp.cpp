#include "lib/base/tcp.h"

#include "lib/base/gofmt.h"
#include "lib/base/name_lookup.h"
#include "lib/base/own_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <cctype>
#include <cerrno>

namespace varkel::base {

using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// While a socket operation is pending, routes the awaiting coroutine's own cancellation (its
// scope stopping) to the signal the operation is bound to, the one its deadline timer uses too.
class ForwardCancel {
 public:
  ForwardCancel(asio::cancellation_slot outer, asio::cancellation_signal& to) : outer_(outer) {
    if (outer_.is_connected()) outer_.assign([&to](asio::cancellation_type t) { to.emit(t); });
  }
  ~ForwardCancel() {
    if (outer_.is_connected()) outer_.clear();
  }
  ForwardCancel(const ForwardCancel&) = delete;
  ForwardCancel& operator=(const ForwardCancel&) = delete;

 private:
  asio::cancellation_slot outer_;
};

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

}  // namespace

bool passingAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO: return true;
    default: return false;
  }
}

Error errorFrom(const error_code& ec) {
  if (!ec) return Error();
  if (ec == asio::error::eof) return Error(kEOF);
  if (ec == asio::error::operation_aborted) return Error("operation was canceled", ErrKind::kCanceled);
  if (ec == asio::error::timed_out) return Error(lowerFirst(ec.message()), ErrKind::kTimeout);
  if (ec == asio::error::bad_descriptor) return Error(kClosedConn);
  if (ec == boost::system::errc::address_not_available) return Error(kAddrNotAvailable);
  return Error(lowerFirst(ec.message()));
}

IoResult readNow(tcp::socket& sock, std::span<uint8_t> buf) {
#ifdef _WIN32
  // Winsock has no per-call MSG_DONTWAIT: the socket is non-blocking for this one read. Overlapped
  // operations already pending on it are not affected by the mode.
  error_code ec;
  bool wasNonBlocking = sock.non_blocking();
  if (!wasNonBlocking) sock.non_blocking(true, ec);
  if (ec) return IoResult{0, errorFrom(ec)};
  std::size_t n = sock.read_some(asio::buffer(buf.data(), buf.size()), ec);
  error_code ignored;
  if (!wasNonBlocking) sock.non_blocking(false, ignored);
  if (!ec) return IoResult{n, Error()};
  if (ec == asio::error::would_block || ec == asio::error::try_again) return IoResult{};
  return IoResult{0, errorFrom(ec)};
#else
  for (;;) {
    ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return IoResult{std::size_t(n), Error()};
    if (n == 0) return IoResult{0, Error(kEOF)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{};
    return IoResult{0, errorFrom(error_code(errno, boost::system::system_category()))};
  }
#endif
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]";
  } else {
    out = host;
  }
  out += ":" + std::to_string(port);
  return out;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return joinHostPort(addr.to_string(), ep.port());
}

TcpConn::TcpConn(tcp::socket socket)
    : executor_(socket.get_executor()), socket_(std::move(socket)), rd_(executor_), wr_(executor_) {
  error_code ec;
  auto l = socket_.local_endpoint(ec);
  if (!ec) local_ = endpointText(l);
  auto r = socket_.remote_endpoint(ec);
  if (!ec) remote_ = endpointText(r);
}

TcpConn::~TcpConn() { closeNow(); }

void TcpConn::closeNow() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket_.close(ec);
  rd_.timer.cancel();
  wr_.timer.cancel();
}

void TcpConn::arm(Side& s) {
  ++s.gen;
  s.timer.cancel();
  if (s.deadline == kNoDeadline || !s.pending) return;
  s.timer.expires_at(s.deadline);
  std::weak_ptr<TcpConn> weak = weak_from_this();
  uint64_t gen = s.gen;
  Side* sp = &s;
  s.timer.async_wait([weak, gen, sp](const error_code& ec) {
    auto self = weak.lock();
    if (!self || ec || sp->gen != gen || !sp->pending) return;
    sp->fired = true;
    sp->sig.emit(asio::cancellation_type::terminal);
  });
}

void TcpConn::setDeadlineOn(Side& s, Deadline t) {
  s.deadline = t;
  if (s.pending) arm(s);
}

void TcpConn::setReadDeadline(Deadline t) { setDeadlineOn(rd_, t); }
void TcpConn::setWriteDeadline(Deadline t) { setDeadlineOn(wr_, t); }

Error TcpConn::finishError(const Side& s, const error_code& ec) const {
  if (closed_) return Error(kClosedConn);
  if (ec == asio::error::operation_aborted) {
    if (s.fired) return Error(kIOTimeout);
    return errorFrom(ec);
  }
  return errorFrom(ec);
}

Task<IoResult> TcpConn::read(std::span<uint8_t> buf) {
  if (closed_) co_return IoResult{0, Error(kClosedConn)};
  if (rd_.deadline != kNoDeadline && Clock::now() >= rd_.deadline) co_return IoResult{0, Error(kIOTimeout)};
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cancelled(cs)) co_return IoResult{0, errorFrom(asio::error::operation_aborted)};
  ForwardCancel forward(cs.slot(), rd_.sig);
  rd_.pending = true;
  rd_.fired = false;
  bool timed = rd_.deadline != kNoDeadline;
  if (timed) arm(rd_);
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(buf.data(), buf.size()),
      asio::bind_cancellation_slot(rd_.sig.slot(), asio::as_tuple(asio::use_awaitable)));
  rd_.pending = false;
  ++rd_.gen;
  if (timed) rd_.timer.cancel();
  if (!ec) co_return IoResult{n, Error()};
  co_return IoResult{0, finishError(rd_, ec)};
}

Task<IoResult> TcpConn::write(std::span<const uint8_t> buf) {
  if (closed_) co_return IoResult{0, Error(kClosedConn)};
  if (wr_.deadline != kNoDeadline && Clock::now() >= wr_.deadline) co_return IoResult{0, Error(kIOTimeout)};
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cancelled(cs)) co_return IoResult{0, errorFrom(asio::error::operation_aborted)};
  // Write before waiting: what the socket takes at once costs no trip through the loop (no
  // posted completion, no poll of the reactor). Every kInlineWrites such writes in a row the
  // coroutine goes through the loop once, so a flow that never blocks leaves the other
  // connections of its loop their turn.
  std::size_t done = 0;
#ifndef _WIN32
  if (++inlineWrites_ < kInlineWrites && socket_.is_open()) {
    while (done < buf.size()) {
      ssize_t k = ::send(socket_.native_handle(), buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k > 0) {
        done += std::size_t(k);
      } else if (k < 0 && errno == EINTR) {
        continue;
      } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        co_return IoResult{done, errorFrom(error_code(errno, boost::system::system_category()))};
      }
    }
    if (done == buf.size()) co_return IoResult{done, Error()};
  }
#endif
  inlineWrites_ = 0;
  ForwardCancel forward(cs.slot(), wr_.sig);
  wr_.pending = true;
  wr_.fired = false;
  bool timed = wr_.deadline != kNoDeadline;
  if (timed) arm(wr_);
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(buf.data() + done, buf.size() - done),
                                 asio::bind_cancellation_slot(wr_.sig.slot(), asio::as_tuple(asio::use_awaitable)));
  wr_.pending = false;
  ++wr_.gen;
  if (timed) wr_.timer.cancel();
  if (!ec) co_return IoResult{done + n, Error()};
  co_return IoResult{done + n, finishError(wr_, ec)};
}

Task<Error> TcpConn::close() {
  closeNow();
  co_return Error();
}

void TcpConn::abortNow() {
  if (closed_) return;
  error_code ec;
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  closeNow();
}

Task<Error> TcpConn::abort() {
  abortNow();
  co_return Error();
}

Task<Error> TcpConn::closeWrite() {
  if (closed_) co_return Error(kClosedConn);
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  co_return errorFrom(ec);
}

namespace {

// Shared between the dialling coroutine and its time-out timer, so a late timer never touches a
// finished dial.
struct DialState {
  explicit DialState(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool timedOut = false;
};

}  // namespace

Result<HostPort> splitHostPort(std::string_view addr) {
  auto fail = [&](const char* why) { return Error("address " + std::string(addr) + ": " + why); };
  auto i = addr.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  std::size_t j = 0, k = 0;  // no '[' may follow j, no ']' may follow k
  if (addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != i) return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    out.host = std::string(addr.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(addr.substr(0, i));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (addr.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(addr.substr(i + 1));
  return out;
}

Error dialHostError(std::string_view host) {
  if (host.empty()) return Error("empty host name");
  for (unsigned char c : host) {
    if (c < 0x20 || c == 0x7f) return Error("host name " + goQuote(host) + " holds a control byte");
  }
  return Error();
}

Task<Result<std::shared_ptr<TcpConn>>> dialTCP(std::string_view hostIn, uint16_t port, DialOptions opts) {
  std::string host(hostIn);
  std::string target = joinHostPort(host, port);
  if (Error bad = dialHostError(host)) co_return Error("dial tcp " + goQuote(target) + ": " + bad.text());
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<DialState>(ex);
  st->timer.expires_after(opts.timeout);
  st->timer.async_wait([st](const error_code& ec) {
    if (ec) return;
    st->timedOut = true;
    st->resolver.cancel();
    error_code ignored;
    st->socket.close(ignored);
  });
  // The time-out's wait holds the loop; it goes with the dial, also when a cancelled dial throws.
  struct StopTimer {
    DialState& s;
    ~StopTimer() { s.timer.cancel(); }
  } stopTimer{*st};
  auto timeoutErr = [&] { return Error("dial tcp " + target + ": i/o timeout", ErrKind::kTimeout); };

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else if (auto lookup = boundLookup(); lookup && !opts.bindIP.empty()) {
    // A bound dial must not ask the system resolver: in global mode its queries would enter the
    // adapter's routes.
    auto addrs = co_await lookupBound(*lookup, host, opts.timeout);
    if (st->timedOut) co_return timeoutErr();
    if (!addrs.ok()) {
      st->timer.cancel();
      co_return wrap("dial tcp: ", addrs.error());
    }
    for (const auto& a : *addrs) endpoints.emplace_back(a, port);
  } else {
    auto [rec, results] =
        co_await st->resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (st->timedOut) co_return timeoutErr();
    if (rec) {
      st->timer.cancel();
      co_return Error("dial tcp: lookup " + host + ": no such host");
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) {
      st->timer.cancel();
      co_return Error("dial tcp: lookup " + host + ": no such host");
    }
  }

  Error last;
  for (const auto& ep : endpoints) {
    if (st->timedOut) break;
    error_code oec;
    st->socket.open(ep.protocol(), oec);
    if (oec) {
      last = Error("dial tcp " + target + ": socket: " + errorFrom(oec).text());
      continue;
    }
    if (!opts.bindIP.empty()) {
      error_code aec;
      auto local = asio::ip::make_address(opts.bindIP, aec);
      if (aec) {
        st->timer.cancel();
        st->socket.close(aec);
        co_return Error("dial tcp " + target + ": bad local address " + opts.bindIP);
      }
      // The bind address is IPv4 (the physical interface's in global mode): a dial to an IPv6
      // destination leaves through the same interface by the control's device binding alone.
      // Without a control nothing would keep it on that interface, and it fails as before.
      if (local.is_v4() == ep.address().is_v4()) {
        st->socket.bind(tcp::endpoint(local, 0), aec);
      } else if (!opts.control) {
        aec = asio::error::address_family_not_supported;
      }
      if (aec) {
        last = wrap("dial tcp " + target + ": bind: ", errorFrom(aec));
        st->socket.close(aec);
        continue;
      }
    }
    if (opts.control) {
      Error cerr = opts.control(st->socket.native_handle());
      if (cerr) {
        last = Error("dial tcp " + target + ": " + cerr.text());
        error_code ignored;
        st->socket.close(ignored);
        continue;
      }
    }
    if (Error merr = prepareOwnSocket(st->socket.native_handle())) {
      last = Error("dial tcp " + target + ": " + merr.text());
      error_code ignored;
      st->socket.close(ignored);
      continue;
    }
    auto [cec] = co_await st->socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (st->timedOut) break;
    if (!cec) {
      st->timer.cancel();
      error_code ignored;
      st->socket.set_option(tcp::no_delay(true), ignored);
      if (opts.keepAlive) st->socket.set_option(asio::socket_base::keep_alive(true), ignored);
      co_return std::make_shared<TcpConn>(std::move(st->socket));
    }
    last = wrap("dial tcp " + target + ": connect: ", errorFrom(cec));
    error_code ignored;
    st->socket.close(ignored);
  }
  st->timer.cancel();
  if (st->timedOut) co_return timeoutErr();
  co_return last ? last : Error("dial tcp " + target + ": no address");
}

}  // namespace varkel::base
