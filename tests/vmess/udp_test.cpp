// UDP sessions against the test's own VMess server on loopback: the UDP command in the request,
// datagram boundaries kept when the server's chunks share TCP segments, empty datagrams never on
// the wire, and how a session ends, is cancelled and refuses what it cannot carry.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "fake_server.h"
#include "lib/base/runtime.h"
#include "lib/vmess/vmess.h"
#include "tests/support/support.h"

using namespace vmess_test;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using varkel::testing::run_task;

namespace {

Key16 testUuid() { return *parseUUID(kTestUUID); }

vmess::Client makeClient(const std::string& server, int64_t alterId, const std::string& security) {
  vmess::Client c;
  c.server = server;
  c.uuid = kTestUUID;
  c.alterID = alterId;
  c.security = security;
  return c;
}

Bytes makeData(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Up to count datagrams a server reads from the client's chunks (in goes on from call to call),
// and the error that stopped it short (kEOF: the client's final chunk).
Task<std::pair<std::vector<Bytes>, Error>> readDatagrams(Conn& c, Decoder& in, std::size_t count) {
  std::vector<Bytes> got;
  Bytes buf(kMaxChunkPayload);
  for (;;) {
    auto p = in.decodePacket(buf);
    if (p.n > 0) {
      got.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(p.n));
      if (got.size() == count) co_return std::make_pair(std::move(got), Error());
      continue;
    }
    if (p.err) co_return std::make_pair(std::move(got), p.err);
    IoResult r = co_await c.read(in.space());
    if (!r.ok()) co_return std::make_pair(std::move(got), r.err);
    in.commit(r.n);
  }
}

// The response header and one chunk per datagram, all in a single TCP write.
Bytes answer(const SessionKeys& k, ChunkSealer& out, const std::vector<Bytes>& datagrams, bool withHeader) {
  Bytes wire = withHeader ? response_header(k, k.respV, 0) : Bytes();
  uint8_t chunk[kMaxChunkWire];
  for (const auto& d : datagrams) {
    std::size_t n = out.seal(d, chunk);
    wire.insert(wire.end(), chunk, chunk + n);
  }
  return wire;
}

Task<Result<Bytes>> receiveOne(vmess::UdpSession& s, std::size_t bufSize) {
  Bytes buf(bufSize);
  auto r = co_await s.receive(buf);
  if (!r.ok()) co_return r.error();
  buf.resize(*r);
  co_return buf;
}

struct ServerSaw {
  Request req;
  Error reqErr;
  std::vector<Bytes> datagrams;
  Error end;  // how the client's stream ended after them
};

}  // namespace

// In every header mode and body protection: the request carries the UDP command and the
// destination; A, an empty datagram and B reach the server as A and B (an empty chunk would have
// ended the stream after A); the three echoes arrive in one TCP write and still come out as three
// datagrams; the server's final chunk ends the session with end of stream, and close sends ours.
TEST(VmessUdp, DatagramsKeepTheirBoundariesBothWays) {
  struct Case {
    int64_t alterId;
    const char* security;
  };
  const Case cases[] = {{0, "aes-128-gcm"}, {0, "chacha20-poly1305"}, {0, "none"}, {4, "aes-128-gcm"}, {4, "none"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string("alter id ") + std::to_string(tc.alterId) + ", " + tc.security);
    auto saw = std::make_shared<ServerSaw>();
    const std::vector<Bytes> sent = {makeData(1, 1), makeData(512, 2), makeData(1400, 3)};
    auto [got, end] = run_task([&]() -> Task<std::pair<std::vector<Bytes>, Error>> {
      auto ex = co_await asio::this_coro::executor;
      FakeServer srv(ex, [&](std::shared_ptr<TcpConn> c) -> Task<void> {
        auto req = co_await read_request(*c, testUuid(), tc.alterId == 0);
        if (!req.ok()) {
          saw->reqErr = req.error();
          co_return;
        }
        saw->req = *req;
        const SessionKeys& k = req->keys;
        Decoder in(k.sec, k.reqKey, k.reqIV);
        auto [first, err] = co_await readDatagrams(*c, in, 2);
        saw->datagrams = first;
        if (err) co_return;
        ChunkSealer out(k.sec, k.respKey, k.respIV);
        co_await c->write(answer(k, out, sent, true));
        uint8_t fin[2 + kTagSize];
        co_await c->write(ByteSpan(fin, out.seal({}, fin)));
        auto [rest, end] = co_await readDatagrams(*c, in, 100);
        saw->end = end;
        for (auto& d : rest) saw->datagrams.push_back(d);
        co_await c->close();
      });
      auto s = co_await makeClient(srv.addr(), tc.alterId, tc.security).DialUdp("192.0.2.7:5353", 5s);
      if (!s.ok()) co_return std::make_pair(std::vector<Bytes>(), s.error());
      co_await (*s)->send(sent[0]);
      co_await (*s)->send({});
      co_await (*s)->send(sent[1]);
      std::vector<Bytes> got;
      Error end;
      for (;;) {
        auto r = co_await receiveOne(**s, vmess::kMaxDatagram);
        if (!r.ok()) {
          end = r.error();
          break;
        }
        got.push_back(*r);
      }
      co_await (*s)->close();
      for (int i = 0; i < 100 && !srv.done(); i++) co_await sleepFor(10ms);
      co_return std::make_pair(got, end);
    }());
    ASSERT_TRUE(saw->reqErr.ok()) << saw->reqErr.text();
    EXPECT_EQ(saw->req.command, 2);
    EXPECT_EQ(saw->req.options, 5);
    EXPECT_EQ(saw->req.target.atyp, 1);
    EXPECT_EQ(saw->req.target.addr, (Bytes{192, 0, 2, 7}));
    EXPECT_EQ(saw->req.target.port, 5353);
    EXPECT_EQ(saw->datagrams, (std::vector<Bytes>{sent[0], sent[1]}));
    EXPECT_TRUE(saw->end.eof()) << "the client's stream ended with: " << saw->end.text();
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(end.eof()) << end.text();
  }
}

// A receive waits until the caller cancels it, and the session goes on: the datagram that comes
// later is received whole. A datagram too long for the buffer is dropped with a clear error and
// the next one still arrives; a connection cut without the final chunk is unexpected EOF.
TEST(VmessUdp, CancelTooLongAndCut) {
  const Bytes late = makeData(300, 4), big = makeData(100, 5), small = makeData(10, 6);
  auto results = run_task([&]() -> Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    FakeServer srv(ex, [&](std::shared_ptr<TcpConn> c) -> Task<void> {
      auto req = co_await read_request(*c, testUuid(), true);
      if (!req.ok()) co_return;
      const SessionKeys& k = req->keys;
      ChunkSealer out(k.sec, k.respKey, k.respIV);
      // Sealed in order of sending: the chunk nonces count up.
      Bytes first = answer(k, out, std::vector<Bytes>{late}, true);
      Bytes second = answer(k, out, std::vector<Bytes>{big, small}, false);
      co_await sleepFor(300ms);
      co_await c->write(first);
      co_await sleepFor(50ms);
      co_await c->write(second);
      co_await sleepFor(50ms);
      co_await c->close();
    });
    auto s = co_await makeClient(srv.addr(), 0, "chacha20-poly1305").DialUdp("[2001:db8::9]:443", 5s);
    std::vector<std::string> out;
    if (!s.ok()) co_return std::vector<std::string>{"dial: " + s.error().text()};
    asio::steady_timer timer(ex, 50ms);
    auto first =
        co_await (receiveOne(**s, vmess::kMaxDatagram) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    out.push_back(first.index() == 1 ? "timer won" : "receive won");
    for (std::size_t bufSize : {std::size_t(1000), std::size_t(50), std::size_t(50), std::size_t(50)}) {
      auto r = co_await receiveOne(**s, bufSize);
      if (!r.ok()) {
        out.push_back(r.error().is(kUnexpectedEOF) ? "unexpected EOF" : r.error().text());
      } else {
        out.push_back(*r == late ? "late" : *r == small ? "small" : "other " + std::to_string(r->size()));
      }
    }
    co_await (*s)->close();
    co_return out;
  }());
  EXPECT_EQ(results,
            (std::vector<std::string>{"timer won", "late", "vmess: datagram of 100 bytes does not fit a 50-byte buffer",
                                      "small", "unexpected EOF"}));
}

// close ends a receive that is waiting, at once; the session then refuses to send.
TEST(VmessUdp, CloseEndsAPendingReceive) {
  auto [recvErr, sendErr, waited] = run_task([&]() -> Task<std::tuple<Error, Error, std::chrono::milliseconds>> {
    auto ex = co_await asio::this_coro::executor;
    FakeServer srv(ex, [](std::shared_ptr<TcpConn> c) -> Task<void> {
      auto req = co_await read_request(*c, testUuid(), true);
      if (!req.ok()) co_return;
      co_await c->write(response_header(req->keys, req->keys.respV, 0));
      Decoder in(req->keys.sec, req->keys.reqKey, req->keys.reqIV);
      co_await readDatagrams(*c, in, 100);  // until the client's final chunk
      co_await c->close();
    });
    auto s = co_await makeClient(srv.addr(), 0, "aes-128-gcm").DialUdp("example.org:53", 5s);
    if (!s.ok()) co_return std::make_tuple(s.error(), Error(), 0ms);
    auto start = std::chrono::steady_clock::now();
    Error recvErr;
    auto receiver = [&]() -> Task<void> {
      auto r = co_await receiveOne(**s, vmess::kMaxDatagram);
      recvErr = r.ok() ? Error("a datagram arrived") : r.error();
    };
    auto closer = [&]() -> Task<void> {
      co_await sleepFor(100ms);
      co_await (*s)->close();
    };
    co_await (receiver() && closer());
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    Bytes d = {1, 2, 3};
    Error sendErr = co_await (*s)->send(d);
    co_return std::make_tuple(recvErr, sendErr, waited);
  }());
  EXPECT_TRUE(recvErr.closed()) << recvErr.text();
  EXPECT_TRUE(sendErr.closed()) << sendErr.text();
  EXPECT_LT(waited, 1000ms);
}
