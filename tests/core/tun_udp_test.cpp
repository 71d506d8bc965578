// UDP flows of the TUN packet path: the reply packets we build (checksums summed afresh here, not
// with the code under test), IPv4 fragmentation of long replies and reassembly of long datagrams
// from applications, the bounded flow table, and the flows themselves against fake upstreams on
// an io_context of the test's own.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/tun/packet.h"
#include "core/tun/reassembly.h"
#include "core/tun/tun_runner.h"
#include "core/tun/udp_flows.h"

using namespace varkel;
using namespace varkel::tun;
using namespace std::chrono_literals;
using Pkt = std::vector<uint8_t>;

namespace {

uint16_t rd16(const Pkt& p, std::size_t at) { return uint16_t((p[at] << 8) | p[at + 1]); }
// An independent one's-complement sum: 64-bit accumulation of big-endian words, folded at the end.
uint16_t refSum(const uint8_t* p, std::size_t n, uint64_t start = 0) {
  uint64_t s = start;
  for (std::size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? uint64_t(p[i]) << 8 : p[i];
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}
// The pseudo-header sum of a packet's addresses as they sit in the packet, with the UDP length.
uint64_t pseudo(const Pkt& p, std::size_t udpLen) {
  bool v6 = (p[0] >> 4) == 6;
  std::size_t from = v6 ? 8 : 12, to = v6 ? 40 : 20;
  uint64_t s = 0;
  for (std::size_t i = from; i < to; i += 2) s += rd16(p, i);
  return s + kProtoUDP + udpLen;
}
bool ipv4HeaderValid(const Pkt& p) { return refSum(p.data(), 20) == 0xFFFF; }
// A whole (unfragmented) UDP packet's checksum, over either family.
bool udpValid(const Pkt& p) {
  std::size_t l4 = (p[0] >> 4) == 6 ? 40 : 20;
  std::size_t len = rd16(p, l4 + 4);
  return rd16(p, l4 + 6) != 0 && refSum(p.data() + l4, len, pseudo(p, len)) == 0xFFFF;
}

IPAddr v6(std::initializer_list<uint8_t> bytes) {
  IPAddr a;
  std::copy(bytes.begin(), bytes.end(), a.b.begin());
  return a;
}
const IPAddr kApp4 = ipv4(10, 111, 222, 1), kSite4 = ipv4(203, 0, 113, 80);
const IPAddr kApp6 = v6({0xFD, 0x0A, 0x6F, 0xDE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const IPAddr kSite6 = v6({0x20, 0x01, 0x0D, 0xB8, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80});

Pkt bytes(std::size_t n, uint8_t seed = 1) {
  Pkt d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = uint8_t(seed + i * 7);
  return d;
}

}  // namespace

TEST(TunUdpPacket, RepliesOfBothFamiliesParseBackWithValidChecksums) {
  struct Case {
    IPAddr src, dst;
    std::size_t size;
  };
  const Case
      cases[] =
          {
              {kSite4, kApp4, 0},    {kSite4, kApp4, 1}, {kSite4, kApp4, 7},   {kSite4, kApp4, 1372},
              {kSite6, kApp6, 0},    {kSite6, kApp6, 1}, {kSite6, kApp6, 333}, {kSite6, kApp6, 1352},
              {kSite6, kApp6, 9000},  // IPv6 packets we build are never fragmented, but any size reads back
          };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.src.isV4() ? " v4" : " v6"));
    Pkt payload = bytes(c.size);
    Pkt p = buildUDP(c.src, 443, c.dst, 40001, payload);
    ASSERT_EQ(p.size(), (c.src.isV4() ? 28u : 48u) + c.size);
    if (c.src.isV4()) {
      EXPECT_TRUE(ipv4HeaderValid(p));
      EXPECT_EQ(rd16(p, 6), 0x4000);  // DF: a packet that fits is never split on the way
    }
    EXPECT_TRUE(udpValid(p));
    auto info = parsePacket(p);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->proto, kProtoUDP);
    EXPECT_EQ(info->src, c.src);
    EXPECT_EQ(info->dst, c.dst);
    EXPECT_EQ(info->sport, 443);
    EXPECT_EQ(info->dport, 40001);
    EXPECT_EQ(Pkt(p.begin() + long(info->payload), p.begin() + long(info->length)), payload);
  }
}

TEST(TunUdpPacket, LongIPv4RepliesAreFragmentedAndReassembleToAValidDatagram) {
  struct Case {
    std::size_t size, mtu, fragments;
  };
  const Case cases[] = {
      {1372, 1400, 1},    // fits exactly: one packet with DF
      {1373, 1400, 2},    // one byte over
      {3000, 1400, 3},    // 3008 bytes of UDP in 1376-byte steps
      {65507, 1400, 48},  // the longest IPv4 datagram
      {100, 68, 3},       // the smallest IPv4 MTU: 48-byte steps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " at mtu " + std::to_string(c.mtu));
    Pkt payload = bytes(c.size, 3);
    auto frags = buildUDPFragments(kSite4.v4(), 5000, kApp4.v4(), 40002, payload, c.mtu, 0xBEEF);
    ASSERT_EQ(frags.size(), c.fragments);
    if (c.fragments == 1) {
      EXPECT_EQ(frags[0], buildUDP(kSite4, 5000, kApp4, 40002, payload));
      continue;
    }
    Pkt udp;
    for (std::size_t i = 0; i < frags.size(); ++i) {
      const Pkt& f = frags[i];
      SCOPED_TRACE("fragment " + std::to_string(i));
      ASSERT_LE(f.size(), c.mtu);
      ASSERT_EQ(rd16(f, 2), f.size());
      EXPECT_TRUE(ipv4HeaderValid(f));
      EXPECT_EQ(rd16(f, 4), 0xBEEF);
      EXPECT_EQ(f[9], kProtoUDP);
      EXPECT_EQ(Pkt(f.begin() + 12, f.begin() + 20), Pkt({203, 0, 113, 80, 10, 111, 222, 1}));
      uint16_t flags = rd16(f, 6);
      EXPECT_EQ((flags & 0x4000) != 0, false);                 // no DF on fragments
      EXPECT_EQ((flags & 0x2000) != 0, i + 1 < frags.size());  // MF on all but the last
      EXPECT_EQ(std::size_t(flags & 0x1FFF) * 8, udp.size());  // contiguous
      if (i + 1 < frags.size()) { EXPECT_EQ((f.size() - 20) % 8, 0u); }
      EXPECT_FALSE(parsePacket(f));  // the adapter's reader refuses fragments
      udp.insert(udp.end(), f.begin() + 20, f.end());
    }
    ASSERT_EQ(udp.size(), 8 + c.size);
    EXPECT_EQ(rd16(udp, 4), udp.size());
    Pkt ph = frags[0];  // its addresses for the pseudo-header
    EXPECT_EQ(refSum(udp.data(), udp.size(), pseudo(ph, udp.size())), 0xFFFF);
    EXPECT_EQ(Pkt(udp.begin() + 8, udp.end()), payload);
  }
  // Longer than IPv4 carries, or no room for data: nothing.
  EXPECT_TRUE(buildUDPFragments(kSite4.v4(), 1, kApp4.v4(), 2, bytes(65508), 1400, 1).empty());
  EXPECT_TRUE(buildUDPFragments(kSite4.v4(), 1, kApp4.v4(), 2, bytes(10), 27, 1).empty());
}

TEST(TunUdpFlowTable, BoundedAndExpiredLeastRecentlyUsedFirst) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  UdpFlowTable<int> table(3, 60s);
  auto key = [](uint16_t sport) { return FlowKey{kApp4, kSite4, sport, 5000}; };
  ASSERT_NE(table.insert(key(1), 1, t0), nullptr);
  ASSERT_NE(table.insert(key(2), 2, t0 + 10s), nullptr);
  ASSERT_NE(table.insert(key(3), 3, t0 + 20s), nullptr);
  EXPECT_TRUE(table.full());
  EXPECT_EQ(table.insert(key(4), 4, t0 + 20s), nullptr);  // full: refused, nothing pushed out
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.find(key(4)), nullptr);
  ASSERT_NE(table.find(key(1)), nullptr);
  EXPECT_EQ(*table.find(key(1)), 1);
  // The same pair of the other family is another flow.
  EXPECT_EQ(table.find(FlowKey{kApp6, kSite6, 1, 5000}), nullptr);

  // Use keeps a flow: 1 is touched at 50 s and outlives 2 and 3.
  EXPECT_TRUE(table.touch(key(1), t0 + 50s));
  EXPECT_FALSE(table.touch(key(9), t0 + 50s));
  std::vector<int> gone;
  auto note = [&gone](const FlowKey&, int& v) { gone.push_back(v); };
  table.expire(t0 + 69s, note);  // 2 was last used at 10 s: 59 s idle, stays
  EXPECT_TRUE(gone.empty());
  table.expire(t0 + 80s, note);  // 2 and 3 idle 60 s or more, oldest first
  EXPECT_EQ(gone, (std::vector<int>{2, 3}));
  EXPECT_EQ(table.size(), 1u);
  ASSERT_NE(table.insert(key(4), 4, t0 + 80s), nullptr);  // room again
  table.expire(t0 + 110s, note);                          // 1 idle exactly 60 s
  EXPECT_EQ(gone, (std::vector<int>{2, 3, 1}));
  table.erase(key(4));
  EXPECT_EQ(table.size(), 0u);
}

TEST(TunUdpFlows, DestinationsThatMakeNoFlow) {
  struct Case {
    IPAddr dst;
    bool flow;
  };
  const Case cases[] = {
      {kSite4, true},
      {ipv4(192, 168, 1, 7), true},  // the LAN: the router's to decide, not ours
      {ipv4(224, 0, 0, 251), false},
      {ipv4(239, 255, 255, 250), false},
      {ipv4(255, 255, 255, 255), false},
      {ipv4(0, 0, 0, 0), false},
      {ipv4(127, 0, 0, 1), false},
      {ipv4(10, 111, 222, 53), false},
      {ipv4(10, 111, 223, 1), true},
      {kSite6, true},
      {v6({0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFB}), false},
      {IPAddr(), false},  // ::ffff:0.0.0.0 reads as IPv4 0.0.0.0
      {v6({}), false},    // ::
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {v6({0xFD, 0x0A, 0x6F, 0xDE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x35}), false},
      {v6({0xFD, 0x0A, 0x6F, 0xDE, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x35}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(routeTarget(c.dst, 1));
    EXPECT_EQ(udpFlowDestination(c.dst), c.flow);
  }
}

namespace {

// What reached the fake upstreams. Each answers a datagram with "re:" and the datagram, or with
// N bytes for a datagram "big N".
struct FakeNet {
  std::vector<std::string> opens;                        // "host|port|target" per open call
  std::map<std::string, std::vector<std::string>> sent;  // by target
  int closed = 0;
  int failNext = 0;        // the next this many opens fail
  bool holdOpens = false;  // opens never complete (until cancelled)
  bool slowOpens = false;  // opens take 20 ms
};

class FakeUpstream final : public traffic::UdpUpstream {
 public:
  FakeUpstream(std::shared_ptr<FakeNet> net, std::string target, const asio::any_io_executor& ex)
      : net_(std::move(net)), target_(std::move(target)), wake_(ex) {}
  Task<Error> send(std::span<const uint8_t> d) override {
    std::string s(d.begin(), d.end());
    net_->sent[target_].push_back(s);
    if (s.rfind("big ", 0) == 0) {
      replies_.push_back(bytes(std::stoul(s.substr(4)), 9));
    } else {
      std::string r = "re:" + s;
      replies_.emplace_back(r.begin(), r.end());
    }
    wake_.cancel();
    co_return Error();
  }
  Task<Result<std::size_t>> receive(std::span<uint8_t> buf) override {
    for (;;) {
      if (!replies_.empty()) {
        Pkt r = std::move(replies_.front());
        replies_.pop_front();
        std::copy(r.begin(), r.end(), buf.begin());
        co_return r.size();
      }
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Error("canceled", ErrKind::kCanceled);
    }
  }
  Task<Error> close() override {
    net_->closed++;
    co_return Error();
  }

 private:
  std::shared_ptr<FakeNet> net_;
  std::string target_;
  asio::steady_timer wake_;
  std::deque<Pkt> replies_;
};

Task<Result<std::unique_ptr<traffic::UdpUpstream>>> fakeOpen(std::shared_ptr<FakeNet> net, std::string host,
                                                             uint16_t port, std::string target) {
  auto ex = co_await asio::this_coro::executor;
  net->opens.push_back(host + "|" + std::to_string(port) + "|" + target);
  if (net->holdOpens || net->slowOpens) {
    asio::steady_timer t(ex, net->holdOpens ? std::chrono::hours(1) : std::chrono::milliseconds(20));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (net->failNext > 0) {
    net->failNext--;
    co_return Error("no route");
  }
  co_return std::unique_ptr<traffic::UdpUpstream>(std::make_unique<FakeUpstream>(net, target, ex));
}

// The flows on an io_context of the test's own; the packets they write are kept.
class Flows {
 public:
  explicit Flows(UdpFlowOptions opts = UdpFlowOptions()) {
    auto n = net;
    opts.clock = [this] { return t; };
    flows = std::make_shared<UdpFlows>(
        io.get_executor(), scope,
        [n](std::string h, uint16_t p, std::string t) { return fakeOpen(n, std::move(h), p, std::move(t)); },
        [this](std::span<const uint8_t> p) { written.emplace_back(p.begin(), p.end()); },
        [this](uint64_t u, uint64_t d) {
          up += u;
          down += d;
        },
        opts);
  }
  ~Flows() {
    flows->closeAll();
    scope.cancel();
    io.run_for(50ms);
  }
  void from(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport, const std::string& data) {
    Pkt p = buildUDP(src, sport, dst, dport, Pkt(data.begin(), data.end()));
    auto info = parsePacket(p);
    ASSERT_TRUE(info);
    flows->handle(*info, p, t);
  }
  // Runs what is ready without waiting.
  void pump() {
    for (int i = 0; i < 8; ++i) {
      io.restart();
      io.poll();
    }
  }
  void settle(std::chrono::milliseconds d = 5ms) {
    io.restart();
    io.run_for(d);
  }
  // The payloads of the written packets, as text, checking each is a valid reply of the pair.
  std::vector<std::string> replies(const IPAddr& app, uint16_t sport, const IPAddr& site, uint16_t dport) {
    std::vector<std::string> out;
    for (const auto& p : written) {
      auto info = parsePacket(p);
      EXPECT_TRUE(info);
      if (!info || info->dst != app || info->dport != sport) continue;
      EXPECT_EQ(info->src, site);
      EXPECT_EQ(info->sport, dport);
      EXPECT_TRUE(udpValid(p));
      out.emplace_back(p.begin() + long(info->payload), p.begin() + long(info->length));
    }
    return out;
  }

  std::chrono::steady_clock::time_point t{std::chrono::hours(1)};  // the flows' clock
  asio::io_context io;
  base::TaskScope scope;
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
  std::vector<Pkt> written;
  uint64_t up = 0, down = 0;
  std::shared_ptr<UdpFlows> flows;
};

}  // namespace

TEST(TunUdpFlows, EachPairIsAFlowWhoseRepliesComeBackAsPackets) {
  Flows f;
  f.net->slowOpens = true;  // the first datagrams wait for their upstream, in order
  f.from(kApp4, 40000, kSite4, 5000, "one");
  f.from(kApp4, 40000, kSite4, 5000, "two");
  f.from(kApp4, 40001, kSite4, 5000, "other port");
  f.from(kApp6, 40000, kSite6, 443, "six");
  EXPECT_EQ(f.flows->size(), 3u);
  EXPECT_EQ(f.flows->opening(), 3u);
  f.settle(100ms);
  EXPECT_EQ(f.net->opens,
            (std::vector<std::string>{"203.0.113.80|5000|203.0.113.80:5000", "203.0.113.80|5000|203.0.113.80:5000",
                                      "2001:db8:80::80|443|[2001:db8:80::80]:443"}));
  EXPECT_EQ(f.net->sent["203.0.113.80:5000"], (std::vector<std::string>{"one", "two", "other port"}));
  EXPECT_EQ(f.replies(kApp4, 40000, kSite4, 5000), (std::vector<std::string>{"re:one", "re:two"}));
  EXPECT_EQ(f.replies(kApp4, 40001, kSite4, 5000), (std::vector<std::string>{"re:other port"}));
  EXPECT_EQ(f.replies(kApp6, 40000, kSite6, 443), (std::vector<std::string>{"re:six"}));
  // An open flow takes later datagrams at once, without opening again.
  f.from(kApp4, 40000, kSite4, 5000, "three");
  f.settle();
  EXPECT_EQ(f.net->opens.size(), 3u);
  EXPECT_EQ(f.replies(kApp4, 40000, kSite4, 5000).back(), "re:three");

  const auto& c = f.flows->counters();
  EXPECT_EQ(c.flowsOpened, 3u);
  EXPECT_EQ(c.datagramsUp, 5u);
  EXPECT_EQ(c.datagramsDown, 5u);
  EXPECT_EQ(c.bytesUp, 3u + 3 + 10 + 3 + 5);
  EXPECT_EQ(c.bytesDown, c.bytesUp + uint64_t(5 * 3));
  EXPECT_EQ(f.up, c.bytesUp);
  EXPECT_EQ(f.down, c.bytesDown);
}

TEST(TunUdpFlows, LongRepliesAreFragmentedOverIPv4AndDroppedOverIPv6) {
  Flows f;
  f.from(kApp4, 40000, kSite4, 5000, "big 1372");
  f.from(kApp4, 40000, kSite4, 5000, "big 3000");
  f.from(kApp6, 40000, kSite6, 5000, "big 1352");
  f.from(kApp6, 40000, kSite6, 5000, "big 1353");
  f.settle(50ms);
  std::vector<Pkt> four, six;
  for (const auto& p : f.written) ((p[0] >> 4) == 4 ? four : six).push_back(p);
  // 1372 fits one packet; 3000 goes as three fragments; over IPv6 only the one that fits.
  ASSERT_EQ(four.size(), 1u + 3);
  EXPECT_EQ(four[0].size(), 1400u);
  EXPECT_TRUE(udpValid(four[0]));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_LE(four[i].size(), 1400u);
    EXPECT_TRUE(ipv4HeaderValid(four[i]));
    EXPECT_EQ(rd16(four[i], 4), rd16(four[1], 4));  // one datagram's fragments
  }
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].size(), 1400u);
  EXPECT_TRUE(udpValid(six[0]));
  EXPECT_EQ(f.flows->counters().fragmentedReplies, 1u);
  EXPECT_EQ(f.flows->counters().droppedOversize, 1u);
  EXPECT_EQ(f.flows->counters().datagramsDown, 4u);  // received, and counted, all the same
}

TEST(TunUdpFlows, AFullTableDropsNewPairsUntilIdleFlowsExpire) {
  UdpFlowOptions o;
  o.capacity = 2;
  o.idleTimeout = 60s;
  Flows f(o);
  const auto t0 = f.t;
  f.from(kApp4, 1, kSite4, 5000, "a");
  f.settle();
  f.t = t0 + 10s;
  f.from(kApp4, 2, kSite4, 5000, "b");
  f.settle();
  f.t = t0 + 20s;
  f.from(kApp4, 3, kSite4, 5000, "c");  // full: dropped, no upstream asked for
  f.settle();
  EXPECT_EQ(f.flows->size(), 2u);
  EXPECT_EQ(f.net->opens.size(), 2u);
  EXPECT_EQ(f.flows->counters().droppedFull, 1u);
  EXPECT_TRUE(f.replies(kApp4, 3, kSite4, 5000).empty());

  // Flow 1 goes idle first; its upstream is closed, and the freed place takes the new pair.
  f.t = t0 + 65s;
  f.flows->expire(f.t);
  f.settle();
  EXPECT_EQ(f.flows->size(), 1u);
  EXPECT_EQ(f.net->closed, 1);
  EXPECT_EQ(f.flows->counters().expired, 1u);
  f.from(kApp4, 3, kSite4, 5000, "c");
  f.settle();
  EXPECT_EQ(f.replies(kApp4, 3, kSite4, 5000), (std::vector<std::string>{"re:c"}));
  // Flow 2, used again at 69 s, outlives flow 3 (last used at 65 s).
  f.t = t0 + 69s;
  f.from(kApp4, 2, kSite4, 5000, "b2");
  f.settle();
  f.flows->expire(t0 + 126s);
  f.settle();
  EXPECT_EQ(f.flows->size(), 1u);
  EXPECT_EQ(f.net->closed, 2);
  f.flows->expire(t0 + 129s);
  f.settle();
  EXPECT_EQ(f.flows->size(), 0u);
  EXPECT_EQ(f.net->closed, 3);
  // An expired pair that speaks again gets a new upstream.
  f.from(kApp4, 1, kSite4, 5000, "again");
  f.settle();
  EXPECT_EQ(f.net->opens.size(), 4u);
  EXPECT_EQ(f.replies(kApp4, 1, kSite4, 5000), (std::vector<std::string>{"re:a", "re:again"}));
}

TEST(TunUdpFlows, AFailedOpenDropsItsDatagramsAndTheNextDatagramTriesAgain) {
  Flows f;
  f.net->failNext = 1;
  f.from(kApp4, 40000, kSite4, 5000, "lost");
  f.settle();
  EXPECT_EQ(f.flows->size(), 0u);
  EXPECT_EQ(f.flows->counters().openFailures, 1u);
  EXPECT_TRUE(f.written.empty());
  f.from(kApp4, 40000, kSite4, 5000, "kept");
  f.settle();
  EXPECT_EQ(f.net->opens.size(), 2u);
  EXPECT_EQ(f.replies(kApp4, 40000, kSite4, 5000), (std::vector<std::string>{"re:kept"}));
}

TEST(TunUdpFlows, FloodOfNewPairsStaysBounded) {
  UdpFlowOptions o;
  o.capacity = 256;
  o.maxOpening = 16;
  o.maxQueued = 4;
  Flows f(o);
  f.net->holdOpens = true;  // a node that never answers: every open hangs
  // 100,000 datagrams from as many source ports (and many to one pair): only maxOpening opens
  // are ever started, and each waiting flow keeps at most maxQueued datagrams.
  for (int i = 0; i < 100000; ++i) f.from(kApp4, uint16_t(1 + i % 50000), kSite4, 5000, std::string(512, 'x'));
  for (int i = 0; i < 100; ++i) f.from(kApp4, 1, kSite4, 5000, "more");
  f.settle();
  EXPECT_EQ(f.flows->size(), 16u);
  EXPECT_EQ(f.flows->opening(), 16u);
  EXPECT_EQ(f.net->opens.size(), 16u);
  const auto& c = f.flows->counters();
  EXPECT_EQ(c.droppedFull, 100000u - uint64_t(16 * 2));  // the first pairs' second datagrams wait too
  EXPECT_EQ(c.droppedQueue, 98u);                        // pair 1 had two waiting: two more fit

  // Once opens complete, the table itself is the bound.
  Flows g(o);
  for (int i = 0; i < 20000; ++i) {
    g.from(kApp4, uint16_t(1 + i), kSite4, 5000, "x");
    if (i % 8 == 0) g.pump();  // fewer new pairs between turns than may open at once
  }
  g.settle(50ms);
  EXPECT_EQ(g.flows->size(), 256u);
  EXPECT_EQ(g.net->opens.size(), 256u);
  EXPECT_EQ(g.flows->counters().droppedFull, 20000u - 256);
}

TEST(TunUdpFlows, CloseAllEndsEveryFlowAndUnwantedDestinationsMakeNone) {
  Flows f;
  f.from(kApp4, 1, kSite4, 5000, "a");
  f.from(kApp6, 1, kSite6, 5000, "b");
  f.from(kApp4, 2, ipv4(224, 0, 0, 251), 5353, "mdns");
  f.from(kApp4, 2, kSite4, 0, "port zero");
  f.settle();
  EXPECT_EQ(f.flows->size(), 2u);
  EXPECT_EQ(f.flows->counters().droppedDestination, 2u);
  f.flows->closeAll();
  f.settle();
  EXPECT_EQ(f.flows->size(), 0u);
  EXPECT_EQ(f.net->closed, 2);
  EXPECT_EQ(f.net->opens.size(), 2u);
}

namespace {

// An application's datagram as its kernel cuts it for the adapter: the fragments buildUDPFragments
// makes of a reply are the same shape (a sender's fragments, each with a valid header).
std::vector<Pkt> cutUp(std::size_t size, uint16_t id, std::size_t mtu = 1400) {
  return buildUDPFragments(kApp4.v4(), 40000, kSite4.v4(), 5000, bytes(size, 5), mtu, id);
}

}  // namespace

TEST(TunUdpReassembly, FragmentsInAnyOrderMakeTheWholeDatagram) {
  struct Case {
    std::size_t size, mtu;
    std::vector<std::size_t> order;  // indexes into the fragments
  };
  const Case cases[] = {
      {3000, 1400, {0, 1, 2}},    {3000, 1400, {2, 1, 0}},  // the last first: its end is known before the rest
      {3000, 1400, {1, 2, 0}},                              // the header last
      {1373, 1400, {1, 0}},       {65507, 1400, {}},        // all 48 of them, in order
      {200, 68, {4, 0, 3, 1, 2}},
  };
  const auto t0 = std::chrono::steady_clock::time_point{};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " at mtu " + std::to_string(c.mtu));
    Ipv4Reassembler r;
    auto frags = cutUp(c.size, 77, c.mtu);
    std::vector<std::size_t> order = c.order;
    if (order.empty()) {
      for (std::size_t i = 0; i < frags.size(); ++i) order.push_back(i);
    }
    ASSERT_EQ(order.size(), frags.size());
    std::optional<Pkt> whole;
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE(Ipv4Reassembler::isUdpFragment(frags[order[i]]));
      ASSERT_FALSE(whole) << "complete before its last piece";
      whole = r.add(frags[order[i]], t0);
    }
    ASSERT_TRUE(whole);
    EXPECT_TRUE(ipv4HeaderValid(*whole));
    EXPECT_TRUE(udpValid(*whole));  // the sender's checksum over the whole datagram
    auto info = parseIPv4(*whole);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->src, kApp4);
    EXPECT_EQ(info->dport, 5000);
    EXPECT_EQ(Pkt(whole->begin() + long(info->payload), whole->begin() + long(info->length)), bytes(c.size, 5));
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_EQ(r.dropped(), 0u);
  }
}

TEST(TunUdpReassembly, OverlapsGapsAndFloodsAreDroppedWithinBounds) {
  const auto t0 = std::chrono::steady_clock::time_point{};
  {  // a piece sent twice overlaps itself: the datagram is given up, later pieces start afresh
    Ipv4Reassembler r;
    auto f = cutUp(3000, 1);
    EXPECT_FALSE(r.add(f[0], t0));
    EXPECT_FALSE(r.add(f[0], t0));
    EXPECT_EQ(r.dropped(), 1u);
    EXPECT_FALSE(r.add(f[1], t0));
    EXPECT_FALSE(r.add(f[2], t0));  // no header piece in the new attempt
    EXPECT_EQ(r.pending(), 1u);
  }
  {  // a last piece that ends before a piece already in
    Ipv4Reassembler r;
    auto f = cutUp(3000, 2);
    Pkt early = f[2];
    early[6] = 0;
    early[7] = uint8_t(1376 / 8);  // claims to end right after the first piece
    early.resize(20 + 8);
    early[2] = 0;
    early[3] = 28;
    EXPECT_FALSE(r.add(f[1], t0));
    EXPECT_FALSE(r.add(early, t0));
    EXPECT_EQ(r.dropped(), 1u);
    EXPECT_EQ(r.pending(), 0u);
  }
  {  // a missing piece: nothing comes out, and the rest is dropped after the time-out
    Ipv4Reassembler r(64, 5s);
    auto f = cutUp(3000, 3);
    EXPECT_FALSE(r.add(f[0], t0));
    EXPECT_FALSE(r.add(f[2], t0));
    r.expire(t0 + 4s);
    EXPECT_EQ(r.pending(), 1u);
    r.expire(t0 + 5s);
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_FALSE(r.add(f[1], t0 + 5s));  // too late: a datagram of its own now, never complete
    EXPECT_EQ(r.dropped(), 1u);
  }
  {  // many datagrams at once: only maxDatagrams are kept open
    Ipv4Reassembler r(8, 5s);
    for (uint16_t id = 0; id < 1000; ++id) EXPECT_FALSE(r.add(cutUp(3000, id)[0], t0));
    EXPECT_EQ(r.pending(), 8u);
    EXPECT_EQ(r.dropped(), 1000u - 8);
    auto f = cutUp(3000, 3);  // one of the open ones completes
    EXPECT_FALSE(r.add(f[1], t0));
    EXPECT_TRUE(r.add(f[2], t0));
    EXPECT_EQ(r.pending(), 7u);
  }
  // Not UDP fragments: plain packets and other protocols are not taken.
  Pkt plain = buildUDP(kApp4, 1, kSite4, 2, bytes(10));
  EXPECT_FALSE(Ipv4Reassembler::isUdpFragment(plain));
  Pkt tcp = cutUp(3000, 9)[0];
  tcp[9] = kProtoTCP;
  EXPECT_FALSE(Ipv4Reassembler::isUdpFragment(tcp));
}
