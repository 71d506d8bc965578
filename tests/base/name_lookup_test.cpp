#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include "lib/base/http_client.h"
#include "lib/base/name_lookup.h"
#include "lib/base/tcp.h"
#include "tests/support/support.h"

using namespace varkel;
using varkel::testing::run_task_on;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// An answer to query (whose question ends at its last byte): rcode, flags, and the records
// given as (type, rdata), each owned by the question's name through a pointer.
Bytes answerTo(const Bytes& query, uint8_t rcode, const std::vector<std::pair<uint16_t, Bytes>>& records,
               bool tc = false) {
  Bytes a = query;
  a[2] = uint8_t(0x81 | (tc ? 0x02 : 0));
  a[3] = uint8_t(0x80 | rcode);
  a[6] = 0;
  a[7] = uint8_t(records.size());
  for (const auto& [type, rdata] : records) {
    Bytes rr = {0xc0, 0x0c, uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 1, 0x2c, 0, uint8_t(rdata.size())};
    rr.insert(rr.end(), rdata.begin(), rdata.end());
    a.insert(a.end(), rr.begin(), rr.end());
  }
  return a;
}

Bytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// A name server on 127.0.0.1 (UDP, and TCP on the same port): `reply` maps each query to the
// datagrams (or, over TCP, the one message) sent back.
class FakeServer {
 public:
  using Reply = std::function<std::vector<Bytes>(const Bytes& query, bool tcp)>;
  explicit FakeServer(Reply reply) : reply_(std::move(reply)) {
    // The UDP port the system picks may be taken for TCP by another program running meanwhile:
    // then both go and another pair is tried.
    for (;;) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
      tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(tcp_, 8) == 0) break;
      ::close(udp_);
      ::close(tcp_);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }
  int tcpQueries() const { return tcpQueries_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        ++queries_;
        for (const auto& d : reply_(Bytes(buf, buf + n), false)) {
          ::sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
      if (p[1].revents & POLLIN) {
        int c = ::accept(tcp_, nullptr, nullptr);
        if (c < 0) continue;
        uint8_t len[2];
        if (::recv(c, len, 2, MSG_WAITALL) == 2) {
          Bytes q(std::size_t(len[0]) << 8 | len[1]);
          if (::recv(c, q.data(), q.size(), MSG_WAITALL) == ssize_t(q.size())) {
            ++tcpQueries_;
            for (const auto& d : reply_(q, true)) {
              uint8_t l[2] = {uint8_t(d.size() >> 8), uint8_t(d.size())};
              ::send(c, l, 2, MSG_NOSIGNAL);
              ::send(c, d.data(), d.size(), MSG_NOSIGNAL);
            }
          }
        }
        ::close(c);
      }
    }
  }

  Reply reply_;
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0}, tcpQueries_{0};
  std::thread thread_;
};

BoundLookup lookupOf(const FakeServer& s, std::vector<std::string> servers = {"127.0.0.1"}) {
  BoundLookup how;
  for (const auto& a : servers) how.servers.push_back(asio::ip::make_address(a));
  how.bindIP = "127.0.0.1";
  how.port = s.port();
  how.attemptTimeout = 200ms;
  return how;
}

std::string lookupText(const BoundLookup& how, const std::string& host, std::chrono::milliseconds limit = 2s) {
  asio::io_context io;
  auto r = run_task_on(io, lookupBound(how, host, limit));
  if (!r.ok()) return r.error().text();
  std::string out;
  for (const auto& a : *r) out += (out.empty() ? "" : " ") + a.to_string();
  return out;
}

}  // namespace

TEST(DnsWire, QueriesAreBuiltOnlyForValidNames) {
  auto q = dnsQueryA("Node.Example.", 0x1234);
  ASSERT_TRUE(q);
  const Bytes want = {0x12, 0x34, 1, 0,   0,   1,   0,   0,   0,   0,   0, 0, 4, 'N', 'o',
                      'd',  'e',  7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0,   1};
  EXPECT_EQ(*q, want);
  EXPECT_TRUE(dnsQueryA("a.", 1)) << "a trailing dot is the root";
  for (std::string bad : std::vector<std::string>{"", ".", "a..b", ".a", std::string(64, 'x') + ".test",
                                                  std::string(250, 'x') + ".test"}) {
    EXPECT_FALSE(dnsQueryA(bad, 1)) << bad;
  }
}

TEST(DnsWire, AnswersAreReadOnlyWhenTheyMatchTheQuestion) {
  const Bytes q = *dnsQueryA("node.test", 7);
  // An alias and its addresses: every A record counts, the CNAME is skipped.
  Bytes alias = {5, 'e', 'd', 'g', 'e', 0xc0, 0x11};  // "edge" + pointer to "test"
  auto good = answerTo(q, 0, {{5, alias}, {1, v4(192, 0, 2, 1)}, {1, v4(192, 0, 2, 2)}, {28, Bytes(16, 1)}});
  auto a = dnsParseA(good, 7, "NODE.test");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->addrs.size(), 2u);
  EXPECT_EQ(a->addrs[1].to_string(), "192.0.2.2");

  auto nx = dnsParseA(answerTo(q, 3, {}), 7, "node.test");
  ASSERT_TRUE(nx);
  EXPECT_EQ(nx->rcode, 3);
  auto tc = dnsParseA(answerTo(q, 0, {{1, v4(1, 2, 3, 4)}}, true), 7, "node.test");
  ASSERT_TRUE(tc);
  EXPECT_TRUE(tc->truncated);
  EXPECT_TRUE(tc->addrs.empty());

  Bytes notResponse = good;
  notResponse[2] &= 0x7f;
  Bytes loop = q;  // the question's name is a pointer to itself
  loop.resize(12);
  loop.insert(loop.end(), {0xc0, 0x0c, 0, 1, 0, 1});
  loop[2] = 0x81;
  Bytes longRdata = good;
  longRdata[longRdata.size() - 17] = 0xff;  // the last record's length runs past the end
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"another id", good},
      {"not a response", notResponse},
      {"cut short", Bytes(good.begin(), good.begin() + 40)},
      {"header only", Bytes(good.begin(), good.begin() + 12)},
      {"compression loop", loop},
      {"record past the end", longRdata},
  };
  for (const auto& [why, msg] : refused) {
    uint16_t id = std::string(why) == "another id" ? 8 : 7;
    EXPECT_FALSE(dnsParseA(msg, id, "node.test")) << why;
  }
  EXPECT_FALSE(dnsParseA(good, 7, "other.test")) << "another question";
}

TEST(BoundLookup, AsksThroughTheBoundSocketAndSkipsStrayDatagrams) {
  FakeServer s([](const Bytes& q, bool) {
    Bytes wrongId = answerTo(q, 0, {{1, v4(6, 6, 6, 6)}});
    wrongId[1] ^= 0xff;
    return std::vector<Bytes>{Bytes{1, 2, 3}, wrongId, answerTo(q, 0, {{1, v4(203, 0, 113, 9)}})};
  });
  BoundLookup how = lookupOf(s);
  std::atomic<int> controlled{0};
  how.control = [&](int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (sa.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) ++controlled;
    return Error();
  };
  EXPECT_EQ(lookupText(how, "node.test"), "203.0.113.9");
  EXPECT_EQ(controlled, 1) << "the query socket is bound to the given address and handed to control";
}

TEST(BoundLookup, OutcomesOfTheServersAnswers) {
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(const Bytes&, bool)> reply;
    std::vector<std::string> servers;
    std::string want;
    int tcp = 0;
  };
  const std::vector<Case> cases = {
      {"nxdomain is final",
       [](const Bytes& q, bool) { return std::vector<Bytes>{answerTo(q, 3, {})}; },
       {"127.0.0.1"},
       "lookup node.test: no such host"},
      {"no IPv4 address",
       [](const Bytes& q, bool) {
         return std::vector<Bytes>{answerTo(q, 0, {{28, Bytes(16, 0)}})};
       },
       {"127.0.0.1"},
       "lookup node.test: no such host"},
      {"servfail everywhere",
       [](const Bytes& q, bool) { return std::vector<Bytes>{answerTo(q, 2, {})}; },
       {"127.0.0.1"},
       "lookup node.test: server misbehaving"},
      {"silent server",
       [](const Bytes&, bool) { return std::vector<Bytes>{}; },
       {"127.0.0.1"},
       "lookup node.test: i/o timeout"},
      // 127.0.0.2 has no listener: the refusal moves on to the next server at once.
      {"first server refuses",
       [](const Bytes& q, bool) {
         return std::vector<Bytes>{answerTo(q, 0, {{1, v4(10, 0, 0, 1)}})};
       },
       {"127.0.0.2", "127.0.0.1"},
       "10.0.0.1"},
      {"truncated, then TCP",
       [](const Bytes& q, bool tcp) {
         std::vector<std::pair<uint16_t, Bytes>> many;
         for (uint8_t i = 1; i <= 3; ++i) many.push_back({1, v4(10, 0, 0, i)});
         return std::vector<Bytes>{tcp ? answerTo(q, 0, many) : answerTo(q, 0, {}, true)};
       },
       {"127.0.0.1"},
       "10.0.0.1 10.0.0.2 10.0.0.3",
       1},
  };
  for (const auto& c : cases) {
    FakeServer s(c.reply);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(lookupText(lookupOf(s, c.servers), "node.test", 1s), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name << ": bounded by the time-out";
    EXPECT_EQ(s.tcpQueries(), c.tcp) << c.name;
  }
  FakeServer none([](const Bytes&, bool) { return std::vector<Bytes>{}; });
  EXPECT_EQ(lookupText(lookupOf(none, {}), "node.test"), "lookup node.test: no name servers recorded");

  // The bind address is no longer the machine's: said at once, in a form the dialler recognises.
  BoundLookup gone = lookupOf(none);
  gone.bindIP = "192.0.2.77";
  asio::io_context io;
  auto r = run_task_on(io, lookupBound(gone, "node.test", 1s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "lookup node.test: bind: cannot assign requested address");
  EXPECT_TRUE(r.error().is(kAddrNotAvailable));
  EXPECT_EQ(none.queries(), 0);
}

TEST(BoundLookup, BoundDialsAndRequestsUseItInsteadOfTheSystemResolver) {
  FakeServer s([](const Bytes& q, bool) { return std::vector<Bytes>{answerTo(q, 0, {{1, v4(127, 0, 0, 1)}})}; });
  setBoundLookup(std::make_shared<BoundLookup>(lookupOf(s)));
  struct Reset {
    ~Reset() {
      setBoundLookup(nullptr);
      setHTTPBindInterface("");
    }
  } reset;

  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  // "svc.invalid" exists in no real DNS: only the fake server can answer it.
  DialOptions opts;
  opts.bindIP = "127.0.0.1";
  opts.timeout = 3s;
  auto c = run_task_on(io, dialTCP("svc.invalid", port, opts));
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->remoteAddr(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(s.queries(), 1);

  // An HTTP request bound to an interface is handed the fake server's address for its host.
  asio::ip::tcp::acceptor webAcc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t webPort = webAcc.local_endpoint().port();
  std::thread web([&] {
    try {
      asio::ip::tcp::socket sock(io);
      webAcc.accept(sock);
      char buf[2048];
      std::size_t n = sock.read_some(asio::buffer(buf));
      std::string req(buf, n);
      std::string body = req.find("Host: svc.invalid:") != std::string::npos ? "host kept" : "host lost";
      std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      asio::write(sock, asio::buffer(resp));
    } catch (const std::exception&) {
      // the listener was shut down: the request never came
    }
  });
  setHTTPBindInterface("lo");
  HttpClientOptions ho;
  ho.proxy = HttpClientOptions::Proxy::kNone;
  ho.timeout = 5s;
  HttpClient client(io.get_executor(), ho);
  HttpRequest req;
  req.url = "http://svc.invalid:" + std::to_string(webPort) + "/";
  auto r = run_task_on(io, client.request(std::move(req)));
  if (!r.ok()) ::shutdown(webAcc.native_handle(), SHUT_RDWR);
  web.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "host kept");
  EXPECT_EQ(s.queries(), 2);

  HttpRequest missing;
  missing.url = "http://gone.invalid:" + std::to_string(port) + "/";
  FakeServer nx([](const Bytes& q, bool) { return std::vector<Bytes>{answerTo(q, 3, {})}; });
  setBoundLookup(std::make_shared<BoundLookup>(lookupOf(nx)));
  auto e = run_task_on(io, client.request(std::move(missing)));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(),
            "Get \"http://gone.invalid:" + std::to_string(port) + "/\": dial tcp: lookup gone.invalid: no such host");
  EXPECT_TRUE(httpNotConnected(e.error()));
}
