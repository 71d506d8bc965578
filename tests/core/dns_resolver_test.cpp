// The resolver of global mode against a fake SOCKS5 proxy that is also the upstream DNS server:
// the proxy records each CONNECT, then answers DNS-over-TCP with the query's ID and a chosen
// response code.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/dns/resolver.h"
#include "lib/base/tcp.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::dns;
using varkel::testing::run_task;
using tcp = asio::ip::tcp;

namespace {

// A query for name with type qtype and the given ID.
Bytes makeQuery(uint16_t id, const std::string& name, uint16_t qtype = 1) {
  // Twelve header bytes: the ID in big-endian order, flags 0x0100 (recursion desired), one
  // question, and zero for the other three counts.
  Bytes q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // Writes each label behind its length byte. For "site.test", start goes 0, 5, 10 and the loop
  // ends once it passes the size 9, leaving 4 "site" 4 "test". A name must be non-empty and have
  // no trailing dot, or an extra zero-length label goes in ahead of the root.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  q.push_back(0);
  // Type, then class 1 (IN). "site.test" makes a query of 12 + 11 + 4 = 27 bytes.
  q.insert(q.end(), {uint8_t(qtype >> 8), uint8_t(qtype), 0, 1});
  return q;
}

struct FakeUpstream {
  struct Connect {
    uint8_t atyp = 0;
    std::string addr;  // dotted IPv4, hex of IPv6, or the name
    uint16_t port = 0;
  };
  std::vector<Connect> connects;
  // Counts queries read in full, so a refused CONNECT adds to connects but not here. An unchanged
  // count after Resolve shows that the cache answered.
  int exchanges = 0;
  // Goes into the low four bits of the fourth answer byte, so it has to stay below 16.
  uint8_t rcode = 0;
  // Anything but {5, 0} is sent as it stands and then the connection is dropped.
  Bytes methodReply = {5, 0};
  uint8_t connectReply = 0;
  std::size_t answerLength = 0;  // 0: the query's length plus an answer's worth; else this length
  uint16_t port = 0;
  std::shared_ptr<tcp::acceptor> acceptor;

  Task<void> start() {
    auto ex = co_await asio::this_coro::executor;
    acceptor = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    asio::co_spawn(ex, serve(), asio::detached);
  }
  Task<void> serve() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor->get_executor(), one(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
    }
  }
  Task<void> one(std::shared_ptr<tcp::socket> s) {
    try {
      uint8_t greet[3];
      co_await asio::async_read(*s, asio::buffer(greet), asio::use_awaitable);
      co_await asio::async_write(*s, asio::buffer(methodReply), asio::use_awaitable);
      if (methodReply != Bytes{5, 0}) co_return;
      uint8_t head[4];
      co_await asio::async_read(*s, asio::buffer(head), asio::use_awaitable);
      Connect c;
      c.atyp = head[3];
      if (c.atyp == 1) {
        uint8_t a[4];
        co_await asio::async_read(*s, asio::buffer(a), asio::use_awaitable);
        c.addr = asio::ip::address_v4({a[0], a[1], a[2], a[3]}).to_string();
      } else if (c.atyp == 4) {
        asio::ip::address_v6::bytes_type a;
        co_await asio::async_read(*s, asio::buffer(a), asio::use_awaitable);
        c.addr = asio::ip::address_v6(a).to_string();
      } else {
        uint8_t n;
        co_await asio::async_read(*s, asio::buffer(&n, 1), asio::use_awaitable);
        c.addr.resize(n);
        co_await asio::async_read(*s, asio::buffer(c.addr), asio::use_awaitable);
      }
      uint8_t p[2];
      co_await asio::async_read(*s, asio::buffer(p), asio::use_awaitable);
      c.port = uint16_t((p[0] << 8) | p[1]);
      connects.push_back(c);
      uint8_t reply[10] = {5, connectReply, 0, 1, 0, 0, 0, 0, 0, 0};
      co_await asio::async_write(*s, asio::buffer(reply), asio::use_awaitable);
      if (connectReply != 0) co_return;
      uint8_t len[2];
      co_await asio::async_read(*s, asio::buffer(len), asio::use_awaitable);
      Bytes q((len[0] << 8) | len[1]);
      co_await asio::async_read(*s, asio::buffer(q), asio::use_awaitable);
      ++exchanges;
      Bytes a = q;
      a[2] |= 0x80;
      a[3] = uint8_t(0x80 | rcode);
      a.resize(answerLength != 0 ? answerLength : q.size() + 16, 0xAB);
      Bytes framed(a.size() + 2);
      framed[0] = uint8_t(a.size() >> 8);
      framed[1] = uint8_t(a.size());
      std::copy(a.begin(), a.end(), framed.begin() + 2);
      co_await asio::async_write(*s, asio::buffer(framed), asio::use_awaitable);
    } catch (const std::exception&) {}
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace

TEST(DnsResolver, UpstreamForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.53", "192.0.2.53:53"},
      {"2001:db8::1", "[2001:db8::1]:53"},
      {"dns.test:5353", "dns.test:5353"},
      {"", "8.8.8.8:53"},
      {"[2001:db8::1]:5353", "[2001:db8::1]:5353"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeUpstream(in), want) << in;
}

TEST(DnsResolver, CacheAnswersSameQueryWithItsOwnIdAndSkipsFailures) {
  run_task([]() -> Task<void> {
    FakeUpstream up;
    co_await up.start();
    DnsResolver r(up.addr(), "192.0.2.53");
    auto a1 = co_await r.Resolve(makeQuery(0x1111, "site.test"));
    EXPECT_TRUE(a1.ok()) << a1.error().text();
    auto a2 = co_await r.Resolve(makeQuery(0x2222, "site.test"));
    EXPECT_TRUE(a2.ok());
    EXPECT_EQ(up.exchanges, 1) << "the second query is answered from the cache";
    EXPECT_EQ((*a1)[0], 0x11);
    EXPECT_EQ((*a2)[0], 0x22);
    EXPECT_EQ((*a2)[1], 0x22);
    // Past the two ID bytes, the cached answer must equal the first one byte for byte.
    EXPECT_TRUE(std::equal(a1->begin() + 2, a1->end(), a2->begin() + 2));
    EXPECT_EQ(up.connects.at(0).atyp, 1);
    EXPECT_EQ(up.connects.at(0).addr, "192.0.2.53");
    EXPECT_EQ(up.connects.at(0).port, 53);

    // NXDOMAIN is kept; SERVFAIL and REFUSED are passed on and asked again next time.
    const std::pair<uint8_t, int> codes[] = {{3, 1}, {2, 2}, {5, 2}};
    // The second number is how many exchanges two identical questions should cost: 1 if the first
    // answer was kept, 2 if it was not.
    for (auto [rcode, asked] : codes) {
      up.rcode = rcode;
      int before = up.exchanges;
      // A separate name for each code, so that an answer cached for an earlier code cannot serve
      // this one.
      std::string name = "rcode" + std::to_string(rcode) + ".test";
      auto x = co_await r.Resolve(makeQuery(1, name));
      EXPECT_TRUE(x.ok());
      EXPECT_EQ((*x)[3] & 0x0F, rcode);
      (void)co_await r.Resolve(makeQuery(2, name));
      EXPECT_EQ(up.exchanges - before, asked) << "rcode " << int(rcode);
    }
    up.acceptor->close();
  }());
}

TEST(DnsResolver, CacheExpiresAfterSixtySecondsAndStaysBounded) {
  run_task(
      []() -> Task<void> {
        FakeUpstream up;
        co_await up.start();
        DnsResolver r(up.addr(), "192.0.2.53:53");
        auto now = DnsResolver::Clock::now();
        r.setClock([&now] { return now; });
        (void)co_await r.Resolve(makeQuery(1, "old.test"));
        now += std::chrono::seconds(61);
        (void)co_await r.Resolve(makeQuery(2, "old.test"));
        EXPECT_EQ(up.exchanges, 2) << "an entry is not used after 60 seconds";

        // Fill the cache with expired entries and live ones, then store one more.
        for (int i = 0; i < 2100; ++i) (void)co_await r.Resolve(makeQuery(1, "e" + std::to_string(i) + ".test"));
        now += std::chrono::seconds(61);
        for (int i = 0; r.cacheSize() < kCacheLimit; ++i)
          (void)co_await r.Resolve(makeQuery(1, "l" + std::to_string(i) + ".test"));
        EXPECT_EQ(r.cacheSize(), kCacheLimit);
        (void)co_await r.Resolve(makeQuery(1, "newest.test"));
        EXPECT_LT(r.cacheSize(), kCacheLimit + 1);
        EXPECT_LE(r.cacheSize(), kCacheLimit - 2100 + 1) << "every expired entry went";
        int before = up.exchanges;
        (void)co_await r.Resolve(makeQuery(9, "newest.test"));
        EXPECT_EQ(up.exchanges, before) << "the newest entry was stored";
        up.acceptor->close();
      }(),
      std::chrono::seconds(240));
}

TEST(DnsResolver, SocksAddressTypesAndErrors) {
  run_task([]() -> Task<void> {
    FakeUpstream up;
    co_await up.start();
    {
      DnsResolver r(up.addr(), "dns.test:5353");
      auto a = co_await r.Resolve(makeQuery(1, "x.test"));
      EXPECT_TRUE(a.ok());
      // Type 3 means the upstream's name is handed to the proxy unresolved.
      EXPECT_EQ(up.connects.back().atyp, 3);
      EXPECT_EQ(up.connects.back().addr, "dns.test");
      EXPECT_EQ(up.connects.back().port, 5353);
    }
    {
      DnsResolver r(up.addr(), "2001:db8::1");
      (void)co_await r.Resolve(makeQuery(1, "y.test"));
      EXPECT_EQ(up.connects.back().atyp, 4);
      EXPECT_EQ(up.connects.back().addr, "2001:db8::1");
    }
    DnsResolver r(up.addr(), "192.0.2.53");
    std::size_t connectsBefore = up.connects.size();
    // One byte less than a DNS header.
    auto shortQ = co_await r.Resolve(Bytes(11, 0));
    EXPECT_EQ(shortQ.error().text(), "dns: short query");
    EXPECT_EQ(up.connects.size(), connectsBefore) << "nothing is sent for a short query";

    up.connectReply = 5;
    // Each failure case asks for a new name, so no earlier answer can hide the error.
    EXPECT_EQ((co_await r.Resolve(makeQuery(1, "refused.test"))).error().text(), "socks: connect refused (5)");
    up.connectReply = 0;
    up.methodReply = {5, 0xFF};
    EXPECT_EQ((co_await r.Resolve(makeQuery(1, "method.test"))).error().text(), "socks: bad method reply 05ff");
    up.methodReply = {5, 0};
    // The length prefix is correct and the message arrives whole; it is the 11 bytes, less than a
    // header, that must be rejected.
    up.answerLength = 11;
    EXPECT_EQ((co_await r.Resolve(makeQuery(1, "short.test"))).error().text(), "dns: short response");
    up.answerLength = 0;

    // 256 characters do not fit the one-byte length of a SOCKS5 name, so the resolver has to
    // refuse the name itself.
    DnsResolver longName(up.addr(), std::string(256, 'a') + ":53");
    EXPECT_EQ((co_await longName.Resolve(makeQuery(1, "z.test"))).error().text(), "socks: hostname too long");
    up.acceptor->close();
    // up.port keeps its value after the close, so this dials a port where nothing listens any
    // more.
    DnsResolver nobody(up.addr(), "192.0.2.53");
    EXPECT_FALSE((co_await nobody.Resolve(makeQuery(1, "down.test"))).ok());
  }());
}

TEST(DnsMessages, BuiltAnswers) {
  Bytes aaaa = makeQuery(0xBEEF, "site.test", 28);
  EXPECT_EQ(queryType(aaaa), 28);
  EXPECT_EQ(queryType(makeQuery(1, "site.test")), 1);
  // Twelve zero bytes are a full header whose question count is 0.
  EXPECT_FALSE(queryType(Bytes(12, 0))) << "no question";

  auto empty = emptyAnswer(aaaa, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), aaaa.size());
  EXPECT_EQ((*empty)[0], 0xBE);
  EXPECT_EQ((*empty)[2] & 0x80, 0x80) << "QR";
  EXPECT_EQ((*empty)[2] & 0x01, 0x01) << "RD copied";
  EXPECT_EQ((*empty)[3] & 0x0F, 0);
  EXPECT_EQ((*empty)[7], 0) << "no answers";
  EXPECT_TRUE(std::equal(aaaa.begin() + 12, aaaa.end(), empty->begin() + 12)) << "the question is echoed";
  EXPECT_EQ((*emptyAnswer(aaaa, 2))[3] & 0x0F, 2);
  Bytes cut = aaaa;
  // Removes the class field, so the question ends after its type.
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(emptyAnswer(cut, 0)) << "a question cut short is not answered here";

  // An answer too long for a datagram is cut to header and question with TC set.
  Bytes big = *emptyAnswer(makeQuery(7, "big.test"), 0);
  // Claims 40 answers, and the filler below is no valid record, so the cut has to be placed from
  // the question alone: 26 bytes for "big.test".
  big[7] = 40;
  big.resize(3000, 0xCC);
  Bytes fit = fitForUDP(big, 1372);
  EXPECT_EQ(fit.size(), makeQuery(7, "big.test").size());
  EXPECT_EQ(fit[2] & 0x02, 0x02) << "TC";
  // The count must drop to 0 along with the records, or a reader would look for 40 answers past
  // the end.
  EXPECT_EQ(fit[7], 0);
  EXPECT_EQ(fit[0], 0);
  EXPECT_EQ(fit[1], 7);
  Bytes small = *emptyAnswer(makeQuery(7, "small.test"), 0);
  // At 28 bytes it fits, so it must come back unchanged, without TC.
  EXPECT_EQ(fitForUDP(small, 1372), small);
}
