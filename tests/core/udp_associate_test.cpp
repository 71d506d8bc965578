// The UDP ASSOCIATE relay on loopback: a SOCKS5 client of the test's own (a control connection and
// a UDP socket) against serveUdpAssociate, with direct upstreams to UDP echo servers and with fake
// upstreams that record what reaches them.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <deque>
#include <map>

#include "core/traffic/udp_associate.h"
#include "lib/base/bytes.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"
#include "lib/protocol/protocol.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using varkel::testing::run_task;

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes datagram(const std::string& host, uint16_t port, std::string_view data, uint8_t frag = 0) {
  Bytes d = *protocol::encodeSocks5UdpHeader(host, port);
  d[2] = frag;
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

// What reached one destination through a fake upstream; the fake answers each datagram with
// "re:" and the datagram.
struct FakeLog {
  std::map<std::string, std::vector<Bytes>> sent;  // by target
  std::map<std::string, int> opened, closed;
  int openCalls = 0;
  int failOpens = 0;  // the next this many opens fail
};

class FakeUpstream final : public traffic::UdpUpstream {
 public:
  FakeUpstream(std::shared_ptr<FakeLog> log, std::string target, const asio::any_io_executor& ex)
      : log_(std::move(log)), target_(std::move(target)), wake_(ex) {}
  Task<Error> send(std::span<const uint8_t> d) override {
    log_->sent[target_].emplace_back(d.begin(), d.end());
    Bytes r(3 + d.size());
    std::memcpy(r.data(), "re:", 3);
    if (!d.empty()) std::memcpy(r.data() + 3, d.data(), d.size());
    replies_.push_back(std::move(r));
    wake_.cancel();
    co_return Error();
  }
  Task<Result<std::size_t>> receive(std::span<uint8_t> buf) override {
    for (;;) {
      if (!replies_.empty()) {
        Bytes r = std::move(replies_.front());
        replies_.pop_front();
        std::copy(r.begin(), r.end(), buf.begin());
        co_return r.size();
      }
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Error("canceled", ErrKind::kCanceled);
    }
  }
  Task<Error> close() override {
    log_->closed[target_]++;
    co_return Error();
  }

 private:
  std::shared_ptr<FakeLog> log_;
  std::string target_;
  asio::steady_timer wake_;
  std::deque<Bytes> replies_;
};

traffic::UdpUpstreamOpener fakeOpener(const std::shared_ptr<FakeLog>& log) {
  return [log](std::string, uint16_t, std::string target) -> Task<Result<std::unique_ptr<traffic::UdpUpstream>>> {
    log->openCalls++;
    if (log->failOpens > 0) {
      log->failOpens--;
      co_return Error("no route");
    }
    log->opened[target]++;
    co_return std::unique_ptr<traffic::UdpUpstream>(
        std::make_unique<FakeUpstream>(log, target, co_await asio::this_coro::executor));
  };
}

traffic::UdpUpstreamOpener directOpener() {
  return [](std::string host, uint16_t port, std::string) -> Task<Result<std::unique_ptr<traffic::UdpUpstream>>> {
    auto ex = co_await asio::this_coro::executor;
    co_return traffic::openDirectUdp(ex, udp::endpoint(asio::ip::make_address(host), port));
  };
}

// A SOCKS5 client whose ASSOCIATE the relay serves: the control connection, the relay's answer,
// and a UDP socket on 127.0.0.1.
struct Client {
  std::shared_ptr<TcpConn> control;
  Bytes reply;
  udp::endpoint relay;
  std::unique_ptr<udp::socket> sock;
  Result<traffic::UdpAssociateStats> stats;
  bool served = false;

  Task<Error> send(const Bytes& d) {
    auto [ec, n] = co_await sock->async_send_to(asio::buffer(d), relay, asio::as_tuple(asio::use_awaitable));
    co_return errorFrom(ec);
  }
  // The next datagram from the relay within limit, or nothing.
  Task<std::optional<Bytes>> receive(std::chrono::milliseconds limit) {
    asio::steady_timer t(sock->get_executor(), limit);
    Bytes buf(70000);
    udp::endpoint from;
    auto r = co_await (sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
                       t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) co_return std::nullopt;
    auto [ec, n] = std::get<0>(r);
    if (ec || from != relay) co_return std::nullopt;
    buf.resize(n);
    co_return buf;
  }
  // Closes the control connection, waits for the relay to finish and lets go of the sockets
  // (they belong to the test's loop, which ends before the results are checked).
  Task<void> end() {
    co_await control->close();
    for (int i = 0; i < 200 && !served; i++) co_await sleepFor(10ms);
    control.reset();
    sock.reset();
  }
};

// Accepts the client's control connection, runs serveUdpAssociate on it in the background and
// reads its reply.
Task<std::shared_ptr<Client>> associate(traffic::UdpUpstreamOpener open,
                                        traffic::UdpAssociateOptions opts = traffic::UdpAssociateOptions()) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto c = std::make_shared<Client>();
  tcp::socket cs(ex);
  co_await cs.async_connect(acc.local_endpoint(), asio::as_tuple(asio::use_awaitable));
  auto [aec, ss] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
  c->control = std::make_shared<TcpConn>(std::move(cs));
  auto server = std::make_shared<TcpConn>(std::move(ss));
  asio::co_spawn(
      ex,
      [](std::shared_ptr<TcpConn> server, std::shared_ptr<Client> c, traffic::UdpUpstreamOpener open,
         traffic::UdpAssociateOptions opts) -> Task<void> {
        c->stats = co_await serveUdpAssociate(server, std::move(open), opts);
        co_await server->close();
        c->served = true;
      }(server, c, std::move(open), opts),
      asio::detached);
  c->reply.resize(10);
  (void)co_await readFull(*c->control, c->reply);
  c->relay = udp::endpoint(asio::ip::address_v4({c->reply[4], c->reply[5], c->reply[6], c->reply[7]}),
                           uint16_t(c->reply[8] << 8 | c->reply[9]));
  c->sock = std::make_unique<udp::socket>(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  co_return c;
}

// A UDP echo server on 127.0.0.1, for the life of the returned socket.
std::shared_ptr<udp::socket> echoServer(const asio::any_io_executor& ex) {
  auto s = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      ex,
      [](std::shared_ptr<udp::socket> s) -> Task<void> {
        Bytes buf(65536);
        for (;;) {
          udp::endpoint from;
          auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
          if (ec == asio::error::operation_aborted || !s->is_open()) co_return;
          co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
        }
      }(s),
      asio::detached);
  return s;
}

}  // namespace

// Two destinations at once over direct UDP sockets: each answer comes back under the header of
// the destination it came from; the reply names the relay on the proxy's address; closing the
// control connection ends the association.
TEST(UdpAssociate, RelaysToDirectDestinationsUntilTheControlConnectionEnds) {
  auto [c, got] = run_task([]() -> Task<std::pair<std::shared_ptr<Client>, std::vector<Bytes>>> {
    auto ex = co_await asio::this_coro::executor;
    auto e1 = echoServer(ex), e2 = echoServer(ex);
    uint16_t p1 = e1->local_endpoint().port(), p2 = e2->local_endpoint().port();
    auto c = co_await associate(directOpener());
    std::vector<Bytes> got;
    const std::vector<std::pair<uint16_t, std::string>> sends = {{p1, "one"}, {p2, "two"}, {p1, ""}};
    for (const auto& [port, data] : sends) {
      co_await c->send(datagram("127.0.0.1", port, data));
      auto r = co_await c->receive(2000ms);
      got.push_back(r ? *r : text("(nothing)"));
    }
    co_await c->end();
    e1->close();
    e2->close();
    co_return std::make_pair(c, got);
  }());
  EXPECT_EQ(Bytes(c->reply.begin(), c->reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
  EXPECT_NE(c->relay.port(), 0);
  ASSERT_EQ(got.size(), 3u);
  auto p1 = protocol::decodeSocks5Udp(got[0]);
  auto p2 = protocol::decodeSocks5Udp(got[1]);
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_EQ(Bytes(got[0].begin() + std::ptrdiff_t(p1->dataOffset), got[0].end()), text("one"));
  EXPECT_EQ(Bytes(got[1].begin() + std::ptrdiff_t(p2->dataOffset), got[1].end()), text("two"));
  EXPECT_NE(p1->port, p2->port);
  EXPECT_EQ(got[2], datagram("127.0.0.1", p1->port, ""));  // an empty datagram, echoed
  ASSERT_TRUE(c->served);
  ASSERT_TRUE(c->stats.ok()) << c->stats.error().text();
  EXPECT_EQ(c->stats->fromClient, 3u);
  EXPECT_EQ(c->stats->toClient, 3u);
  EXPECT_EQ(c->stats->peakUpstreams, 2u);
}

// Only the associating client is served, whole datagrams only: a datagram from another address
// before the client's first does not claim the association; after it, neither another port of
// the client's IP nor another IP gets through; fragments and unreadable headers are dropped.
TEST(UdpAssociate, DropsForeignSourcesFragmentsAndMalformedHeaders) {
  auto log = std::make_shared<FakeLog>();
  auto c = run_task([log]() -> Task<std::shared_ptr<Client>> {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await associate(fakeOpener(log));
    udp::socket other(ex, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    udp::socket samePeerOtherPort(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto sendFrom = [&](udp::socket& s, const Bytes& d) -> Task<void> {
      co_await s.async_send_to(asio::buffer(d), c->relay, asio::as_tuple(asio::use_awaitable));
    };
    co_await sendFrom(other, datagram("192.0.2.1", 1, "foreign first"));
    co_await sleepFor(50ms);
    co_await c->send(datagram("192.0.2.1", 1, "mine"));
    co_await c->receive(2000ms);
    co_await sendFrom(samePeerOtherPort, datagram("192.0.2.1", 1, "other port"));
    co_await sendFrom(other, datagram("192.0.2.1", 1, "foreign later"));
    co_await c->send(datagram("192.0.2.1", 1, "fragment", 1));
    const Bytes emptyName = {0, 0, 0, 3, 0, 0, 53}, truncated = {0, 0};
    co_await c->send(emptyName);
    co_await c->send(truncated);
    co_await c->send(datagram("192.0.2.1", 1, "mine again"));
    co_await c->receive(2000ms);
    co_await c->end();
    co_return c;
  }());
  EXPECT_EQ(log->sent["192.0.2.1:1"], (std::vector<Bytes>{text("mine"), text("mine again")}));
  ASSERT_TRUE(c->stats.ok());
  EXPECT_EQ(c->stats->droppedForeign, 3u);
  EXPECT_EQ(c->stats->droppedFragment, 1u);
  EXPECT_EQ(c->stats->droppedMalformed, 2u);
  EXPECT_EQ(c->stats->toClient, 2u);
}

// The table is bounded and idle upstreams go: with room for two, a third destination is dropped;
// once the two have been idle for the time-out they are closed, and the third then opens. An
// upstream that fails to open is tried again by the next datagram. At the end every upstream
// that opened has been closed once.
TEST(UdpAssociate, BoundedTableIdleTimeoutAndRetriedOpens) {
  auto log = std::make_shared<FakeLog>();
  auto [c, replies] = run_task([log]() -> Task<std::pair<std::shared_ptr<Client>, std::vector<std::string>>> {
    traffic::UdpAssociateOptions opts;
    opts.maxUpstreams = 2;
    opts.idleTimeout = 300ms;
    auto c = co_await associate(fakeOpener(log), opts);
    std::vector<std::string> replies;
    auto exchange = [&](const std::string& host, const char* data) -> Task<void> {
      co_await c->send(datagram(host, 7, data));
      auto r = co_await c->receive(150ms);
      replies.push_back(r ? std::string(r->begin(), r->end()).substr(r->size() - std::strlen(data) - 3) : "-");
    };
    co_await exchange("192.0.2.1", "a");
    co_await exchange("2001:db8::1", "b");
    co_await exchange("example.org", "c");  // the table is full
    co_await sleepFor(500ms);               // both go idle
    co_await exchange("example.org", "d");
    log->failOpens = 1;
    co_await exchange("192.0.2.9", "e");  // the open fails
    co_await exchange("192.0.2.9", "f");
    co_await c->end();
    co_return std::make_pair(c, replies);
  }());
  EXPECT_EQ(replies, (std::vector<std::string>{"re:a", "re:b", "-", "re:d", "-", "re:f"}));
  EXPECT_EQ(log->opened, (std::map<std::string, int>{
                             {"192.0.2.1:7", 1}, {"[2001:db8::1]:7", 1}, {"example.org:7", 1}, {"192.0.2.9:7", 1}}));
  EXPECT_EQ(log->closed, log->opened);
  EXPECT_EQ(log->openCalls, 5);
  ASSERT_TRUE(c->stats.ok());
  EXPECT_EQ(c->stats->droppedFull, 1u);
  EXPECT_EQ(c->stats->openFailures, 1u);
  EXPECT_EQ(c->stats->peakUpstreams, 2u);
}

// While an upstream is still opening, the datagrams waiting for it are bounded by the
// association's byte limit: the rest are dropped, and what waited goes out once it has opened.
// A failed open gives its waiting bytes back, so the next destination may queue as much.
TEST(UdpAssociate, WaitingDatagramsAreBoundedInBytes) {
  auto log = std::make_shared<FakeLog>();
  auto fake = fakeOpener(log);
  auto slowOpener = [log, fake](std::string host, uint16_t port,
                                std::string target) -> Task<Result<std::unique_ptr<traffic::UdpUpstream>>> {
    co_await sleepFor(200ms);
    co_return co_await fake(std::move(host), port, std::move(target));
  };
  auto c = run_task([log, slowOpener]() -> Task<std::shared_ptr<Client>> {
    traffic::UdpAssociateOptions opts;
    opts.maxQueuedBytes = 1000;
    auto c = co_await associate(slowOpener, opts);
    const std::string payload(400, 'p');
    log->failOpens = 1;
    for (int i = 0; i < 3; i++) co_await c->send(datagram("192.0.2.1", 1, payload));  // two wait
    co_await sleepFor(300ms);                                                         // its open fails
    for (int i = 0; i < 4; i++) co_await c->send(datagram("192.0.2.2", 2, payload));  // two wait
    co_await sleepFor(300ms);
    co_await c->end();
    co_return c;
  }());
  EXPECT_EQ(log->sent.count("192.0.2.1:1"), 0u);
  EXPECT_EQ(log->sent["192.0.2.2:2"].size(), 2u);
  ASSERT_TRUE(c->stats.ok());
  EXPECT_EQ(c->stats->droppedFull, 3u);
  EXPECT_EQ(c->stats->openFailures, 1u);
  EXPECT_EQ(c->stats->fromClient, 2u);
}
