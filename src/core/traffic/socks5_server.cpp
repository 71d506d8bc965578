// The SOCKS5 accept loop and the life of one client connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>

#include "core/traffic/router.h"
#include "core/traffic/accept.h"
#include "core/traffic/inbound.h"
#include "core/traffic/socks5.h"
#include "core/traffic/udp_associate.h"
#include "lib/base/tcp.h"

namespace varkel::traffic {

namespace {

Task<void> writeReply(Conn& c, socks5::ReplyCode code) {
  socks5::Reply r = socks5::makeReply(code);
  (void)co_await c.write(r);  // the connection ends next whether or not the reply got out
}

// The CONNECT replies: 5 for any routing failure, 0 once the route stands.
class SocksReplies final : public InboundReplies {
 public:
  Task<void> refused(Conn& c, const Error&) override { co_await writeReply(c, socks5::ReplyCode::kConnectionRefused); }
  Task<bool> routed(Conn& c, Upstream&) override {
    co_await writeReply(c, socks5::ReplyCode::kSucceeded);
    co_return true;
  }
};

// greeting → request. The request to serve, or nothing when the connection ends here (after the
// refusal a bad request gets). A coroutine of its own, so nothing of the handshake stays with a
// relayed connection. UDP ASSOCIATE is taken only while the running configuration has `udp` on.
Task<std::optional<socks5::Request>> socksRequest(Conn& c, bool udp) {
  if (Error err = co_await socks5::readGreeting(c)) co_return std::nullopt;
  if ((co_await c.write(socks5::kMethodReply)).err) co_return std::nullopt;

  socks5::RequestRead req = co_await socks5::readRequest(c, udp);
  if (req.outcome == socks5::RequestRead::Outcome::kClosed) co_return std::nullopt;
  if (req.outcome == socks5::RequestRead::Outcome::kRefused) {
    co_await writeReply(c, req.refusal);
    co_return std::nullopt;
  }
  co_return std::move(req.request);
}

}  // namespace

// greeting → request → route → reply → relay (or, for UDP ASSOCIATE, the association until its
// control connection ends); the client is closed on every way out.
Task<void> socksHandleConn(ConnPtr client, Router& router, Stats& st) {
  ConnRelease release = router.trackConn(client);
  const bool udp = router.exchanger().currentCfg().Udp;
  if (std::optional<socks5::Request> req = co_await socksRequest(*client, udp)) {
    if (req->command == socks5::kCmdUdpAssociate) {
      // Each destination's upstream is routed and counted by openUdp; the association's own
      // outcome (a relay socket that could not be bound) has been answered to the client.
      (void)co_await serveUdpAssociate(client, router.udpOpener());
    } else {
      SocksReplies replies;
      (void)co_await serveInbound(client, std::move(req->target), router, st, replies);
    }
  }
  (void)co_await client->close();
  release();
}

Task<void> serveSocks(std::shared_ptr<asio::ip::tcp::acceptor> listener, Router& router, Stats& st,
                      std::shared_ptr<TaskScope> conns) {
  for (;;) {
    // Each connection goes to the next data loop and lives there to the end.
    asio::any_io_executor loop = router.loopFor(listener->get_executor());
    auto accepted = co_await acceptNext(*listener, "socks5 proxy", loop);
    if (!accepted) co_return;
    asio::ip::tcp::socket socket = std::move(*accepted);
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto conn = std::make_shared<TcpConn>(std::move(socket));
    // Refused once conns is cancelled: the connection is dropped unstarted.
    conns->spawn(loop, socksHandleConn(std::move(conn), router, st));
  }
}

}  // namespace varkel::traffic
