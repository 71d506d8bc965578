// The HTTP proxy accept loop and the life of one client connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "core/traffic/router.h"
#include "core/traffic/accept.h"
#include "core/traffic/httpproxy.h"
#include "core/traffic/inbound.h"
#include "lib/base/tcp.h"

namespace varkel::traffic {

namespace {

using httpproxy::Plan;

// 502 for any routing failure; once the route stands, the CONNECT answer and the bytes the head
// brought along for the upstream (a CONNECT's early bytes, or the rewritten absolute-form head).
class HttpReplies final : public InboundReplies {
 public:
  HttpReplies(Plan& plan, Stats& st) : plan_(plan), st_(st) {}

  Task<void> refused(Conn& c, const Error&) override { (void)co_await c.write(asBytes(httpproxy::kReplyBadGateway)); }

  Task<bool> routed(Conn& c, Upstream& up) override {
    if (plan_.kind == Plan::Kind::kConnect) (void)co_await c.write(asBytes(httpproxy::kReplyEstablished));
    if (plan_.first.empty()) co_return true;
    IoResult w = co_await up.write(plan_.first);
    if (w.ok()) st_.up.fetch_add(static_cast<int64_t>(w.n), std::memory_order_relaxed);
    Bytes().swap(plan_.first);
    co_return w.ok();
  }

 private:
  Plan& plan_;
  Stats& st_;
};

// head → plan. Nothing when the connection ends here (after the 400 a bad request gets). A
// coroutine of its own, so the head buffer (up to 128 KiB) is gone before the relay: a relayed
// connection keeps none.
Task<std::optional<Plan>> httpRequest(Conn& c, std::chrono::steady_clock::duration headTimeout) {
  Plan plan;
  {
    Result<Bytes> head = co_await httpproxy::readHead(c, headTimeout);
    if (!head.ok()) co_return std::nullopt;
    plan = httpproxy::planRequest(*head);
  }
  if (plan.kind == Plan::Kind::kBadRequest) {
    (void)co_await c.write(asBytes(httpproxy::kReplyBadRequest));
    co_return std::nullopt;
  }
  co_return plan;
}

}  // namespace

// head → route → reply and/or first bytes upstream → relay; the client is closed on every way out.
Task<void> httpHandleConn(ConnPtr client, Router& router, Stats& st, std::chrono::steady_clock::duration headTimeout) {
  ConnRelease release = router.trackConn(client);
  if (std::optional<Plan> plan = co_await httpRequest(*client, headTimeout)) {
    HttpReplies replies(*plan, st);
    (void)co_await serveInbound(client, std::move(plan->target), router, st, replies);
  }
  (void)co_await client->close();
  release();
}

Task<void> serveHTTPProxy(std::shared_ptr<asio::ip::tcp::acceptor> listener, Router& router, Stats& st,
                          std::shared_ptr<TaskScope> conns, std::chrono::steady_clock::duration headTimeout) {
  for (;;) {
    // Each connection goes to the next data loop and lives there to the end.
    asio::any_io_executor loop = router.loopFor(listener->get_executor());
    auto accepted = co_await acceptNext(*listener, "http proxy", loop);
    if (!accepted) co_return;
    asio::ip::tcp::socket socket = std::move(*accepted);
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto conn = std::make_shared<TcpConn>(std::move(socket));
    // Refused once conns is cancelled: the connection is dropped unstarted.
    conns->spawn(loop, httpHandleConn(std::move(conn), router, st, headTimeout));
  }
}

}  // namespace varkel::traffic
