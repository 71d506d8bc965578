// The TUN packet path's pure parts: parsing untrusted packets, the rewriter (checksums checked by
// summing the packets afresh here, not with the code under test), the packets we build, and the
// NAT table's life cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/tun/nat.h"
#include "core/tun/packet.h"

using namespace varkel::tun;
using Pkt = std::vector<uint8_t>;

namespace {

// An independent one's-complement sum: 32-bit accumulation of big-endian words, folded at the end.
uint16_t refSum(const uint8_t* p, std::size_t n, uint32_t start = 0) {
  uint64_t s = start;
  for (std::size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? uint32_t(p[i]) << 8 : p[i];
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}
uint32_t rd32(const Pkt& p, std::size_t at) {
  return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}
uint16_t rd16(const Pkt& p, std::size_t at) { return uint16_t((p[at] << 8) | p[at + 1]); }
void wr16(Pkt& p, std::size_t at, uint16_t v) {
  p[at] = uint8_t(v >> 8);
  p[at + 1] = uint8_t(v);
}

bool ipHeaderValid(const Pkt& p) { return refSum(p.data(), 20) == 0xFFFF; }
bool l4Valid(const Pkt& p) {
  std::size_t total = rd16(p, 2);
  uint32_t src = rd32(p, 12), dst = rd32(p, 16);
  uint32_t pseudo = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + p[9] + uint32_t(total - 20);
  return refSum(p.data() + 20, total - 20, pseudo) == 0xFFFF;
}
// Fills in both checksums from scratch, the way a sender would.
void seal(Pkt& p) {
  std::size_t total = rd16(p, 2);
  wr16(p, 10, 0);
  wr16(p, 10, uint16_t(~refSum(p.data(), 20)));
  std::size_t at = p[9] == kProtoTCP ? 36 : 26;
  wr16(p, at, 0);
  uint32_t src = rd32(p, 12), dst = rd32(p, 16);
  uint32_t pseudo = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + p[9] + uint32_t(total - 20);
  uint16_t s = uint16_t(~refSum(p.data() + 20, total - 20, pseudo));
  wr16(p, at, (p[9] == kProtoUDP && s == 0) ? 0xFFFF : s);
}

// The TCP or UDP header and payload at `at`, checksum left zero.
void putTransport(Pkt& p, std::size_t at, uint8_t proto, uint16_t sport, uint16_t dport, const std::string& payload,
                  uint8_t flags) {
  wr16(p, at, sport);
  wr16(p, at + 2, dport);
  if (proto == kProtoTCP) {
    p[at + 4] = 0x11;  // seq 0x11223344
    p[at + 5] = 0x22;
    p[at + 6] = 0x33;
    p[at + 7] = 0x44;
    p[at + 12] = 5 << 4;
    p[at + 13] = flags;
    wr16(p, at + 14, 65535);
  } else {
    wr16(p, at + 4, uint16_t(8 + payload.size()));
  }
  std::memcpy(p.data() + at + (proto == kProtoTCP ? 20 : 8), payload.data(), payload.size());
}

Pkt makePacket(uint8_t proto, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const std::string& payload,
               uint8_t flags = kTcpSyn) {
  std::size_t l4 = proto == kProtoTCP ? 20 : 8;
  Pkt p(20 + l4 + payload.size());
  p[0] = 0x45;
  wr16(p, 2, uint16_t(p.size()));
  wr16(p, 4, 0x1234);
  wr16(p, 6, 0x4000);
  p[8] = 64;
  p[9] = proto;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = uint8_t(src >> (24 - 8 * i));
    p[16 + i] = uint8_t(dst >> (24 - 8 * i));
  }
  putTransport(p, 20, proto, sport, dport, payload, flags);
  seal(p);
  return p;
}

const uint32_t kApp = ipv4(10, 111, 222, 1), kSite = ipv4(203, 0, 113, 7);
const uint32_t kFake = ipv4(10, 111, 222, 2);

}  // namespace

TEST(TunPacket, RewriteKeepsChecksumsValidAndMovesAddressesAndPorts) {
  struct Case {
    const char* name;
    uint8_t proto;
    std::string payload;
  };
  const Case cases[] = {
      {"tcp syn", kProtoTCP, ""},
      {"tcp data, odd length", kProtoTCP, "GET / HTTP/1.1\r\nHost: x\r\n\r\n!"},
      {"udp even", kProtoUDP, std::string(32, '\x5a')},
      {"udp odd", kProtoUDP, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt p = makePacket(c.proto, kApp, 40000, kSite, 443, c.payload);
    ASSERT_TRUE(ipHeaderValid(p) && l4Valid(p));
    auto info = parseIPv4(p);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->src, kApp);
    EXPECT_EQ(info->dst, kSite);
    EXPECT_EQ(info->sport, 40000);
    EXPECT_EQ(info->dport, 443);
    EXPECT_EQ(info->length - info->payload, c.payload.size());
    rewrite(p, *info, kFake, 10007, kApp, 41234);
    EXPECT_EQ(rd32(p, 12), kFake);
    EXPECT_EQ(rd32(p, 16), kApp);
    EXPECT_EQ(rd16(p, 20), 10007);
    EXPECT_EQ(rd16(p, 22), 41234);
    EXPECT_TRUE(ipHeaderValid(p));
    EXPECT_TRUE(l4Valid(p));
    EXPECT_EQ(std::string(p.begin() + long(info->payload), p.end()), c.payload);
    // And back again: the packet is the original.
    Pkt again = makePacket(c.proto, kApp, 40000, kSite, 443, c.payload);
    auto i2 = parseIPv4(p);
    ASSERT_TRUE(i2);
    rewrite(p, *i2, kApp, 40000, kSite, 443);
    EXPECT_EQ(p, again);
  }
}

// An offloaded packet carries only the pseudo-header sum (not complemented) in its transport
// checksum field; the kernel completes it over the transport bytes. After the rewrite, completing
// it must give the checksum a sender would compute for the new addresses and ports.
TEST(TunPacket, PartialChecksumsFollowTheRewrite) {
  for (uint8_t proto : {kProtoTCP, kProtoUDP}) {
    SCOPED_TRACE(int(proto));
    const std::string payload = proto == kProtoTCP ? std::string(3000, '\x7e') + "odd" : "dns?";
    Pkt p = makePacket(proto, kApp, 40000, kSite, 443, payload, kTcpAck);
    const std::size_t at = proto == kProtoTCP ? 36 : 26;
    auto partialOf = [&](const Pkt& q) {
      std::size_t total = rd16(q, 2);
      uint32_t src = rd32(q, 12), dst = rd32(q, 16);
      uint32_t pseudo = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + q[9] + uint32_t(total - 20);
      return refSum(nullptr, 0, pseudo);
    };
    wr16(p, at, partialOf(p));
    auto info = parseIPv4(p);
    ASSERT_TRUE(info);
    rewrite(p, *info, kFake, 10007, kApp, 41234, /*partialL4=*/true);
    EXPECT_TRUE(ipHeaderValid(p));
    EXPECT_EQ(rd16(p, 20), 10007);
    EXPECT_EQ(rd16(p, 22), 41234);
    EXPECT_EQ(rd16(p, at), partialOf(p)) << "the field is the pseudo-header sum of the new addresses";
    // Completed the way the kernel does: the sum over the transport bytes, field included.
    std::size_t total = rd16(p, 2);
    wr16(p, at, uint16_t(~refSum(p.data() + 20, total - 20)));
    EXPECT_TRUE(l4Valid(p));
  }
}

TEST(TunPacket, UdpWithoutChecksumStaysWithout) {
  Pkt p = makePacket(kProtoUDP, kApp, 5353, kSite, 53, "query");
  wr16(p, 26, 0);
  auto info = parseIPv4(p);
  ASSERT_TRUE(info);
  rewrite(p, *info, kSite, 53, kApp, 5353);
  EXPECT_EQ(rd16(p, 26), 0);
  EXPECT_TRUE(ipHeaderValid(p));
}

TEST(TunPacket, MalformedPacketsAreRefused) {
  Pkt good = makePacket(kProtoTCP, kApp, 40000, kSite, 80, "hello");
  Pkt goodUDP = makePacket(kProtoUDP, kApp, 40000, kSite, 53, "hello");
  struct Case {
    const char* name;
    Pkt pkt;
  };
  std::vector<Case> cases;
  auto edit = [](Pkt p, auto f) {
    f(p);
    return p;
  };
  cases.push_back({"empty", {}});
  cases.push_back({"shorter than a header", Pkt(good.begin(), good.begin() + 19)});
  cases.push_back({"IPv6", edit(good, [](Pkt& p) { p[0] = 0x60; })});
  cases.push_back({"IHL under 5", edit(good, [](Pkt& p) { p[0] = 0x44; })});
  cases.push_back({"options", edit(good, [](Pkt& p) { p[0] = 0x46; })});
  cases.push_back({"total length past the read", edit(good, [](Pkt& p) { wr16(p, 2, uint16_t(p.size() + 1)); })});
  cases.push_back({"total length under the header", edit(good, [](Pkt& p) { wr16(p, 2, 19); })});
  cases.push_back({"more fragments", edit(good, [](Pkt& p) { wr16(p, 6, 0x2000); })});
  cases.push_back({"fragment offset", edit(good, [](Pkt& p) { wr16(p, 6, 0x0010); })});
  cases.push_back({"ICMP", edit(good, [](Pkt& p) { p[9] = 1; })});
  cases.push_back({"TCP header cut", edit(good, [](Pkt& p) { wr16(p, 2, 20 + 19); })});
  cases.push_back({"TCP data offset under 5", edit(good, [](Pkt& p) { p[32] = 4 << 4; })});
  cases.push_back({"TCP data offset past the packet", edit(good, [](Pkt& p) { p[32] = 15 << 4; })});
  cases.push_back({"UDP length under 8", edit(goodUDP, [](Pkt& p) { wr16(p, 24, 7); })});
  cases.push_back({"UDP length past the packet", edit(goodUDP, [](Pkt& p) { wr16(p, 24, 200); })});
  for (const auto& c : cases) { EXPECT_FALSE(parseIPv4(c.pkt)) << c.name; }
  EXPECT_TRUE(parseIPv4(good));
  EXPECT_TRUE(parseIPv4(goodUDP));
  // Bytes past the IP total length (padding) are ignored, not refused.
  Pkt padded = good;
  padded.resize(good.size() + 6, 0);
  auto info = parseIPv4(padded);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->length, good.size());
}

TEST(TunPacket, BuiltPacketsCarryValidChecksums) {
  Pkt udp = buildUDP(kSite, 53, kApp, 40000, std::vector<uint8_t>{1, 2, 3, 4, 5});
  EXPECT_TRUE(ipHeaderValid(udp));
  EXPECT_TRUE(l4Valid(udp));
  auto u = parseIPv4(udp);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->src, kSite);
  EXPECT_EQ(u->dport, 40000);
  EXPECT_EQ(u->length - u->payload, 5u);

  Pkt syn = makePacket(kProtoTCP, kApp, 40000, kSite, 443, "");
  auto s = parseIPv4(syn);
  ASSERT_TRUE(s);
  Pkt rst = buildResetFor(*s);
  EXPECT_TRUE(ipHeaderValid(rst));
  EXPECT_TRUE(l4Valid(rst));
  auto r = parseIPv4(rst);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->src, kSite);
  EXPECT_EQ(r->dst, kApp);
  EXPECT_EQ(r->sport, 443);
  EXPECT_EQ(r->dport, 40000);
  EXPECT_EQ(r->tcpFlags, kTcpRst | kTcpAck);
  EXPECT_EQ(r->ack, 0x11223345u);  // the SYN's sequence number plus one
}

TEST(TunNat, EntriesAreMadeOnlyBySynsAndFoundBothWays) {
  NatTable nat(8, 20000);
  auto t = NatTable::Clock::now();
  FlowKey a{kApp, kSite, 40000, 443}, b{kApp, kSite, 40001, 443};
  EXPECT_EQ(nat.fromApp(a, false, t), nullptr) << "a packet that is not a SYN makes nothing";
  auto* ea = nat.fromApp(a, true, t);
  ASSERT_NE(ea, nullptr);
  uint16_t pa = ea->port;
  auto* eb = nat.fromApp(b, true, t);
  ASSERT_NE(eb, nullptr);
  EXPECT_NE(eb->port, pa);
  EXPECT_EQ(nat.fromApp(a, true, t)->port, pa) << "a repeated SYN keeps its entry";
  ASSERT_NE(nat.byPort(pa), nullptr);
  EXPECT_EQ(nat.byPort(pa)->key, a);
  EXPECT_EQ(nat.byPort(1234), nullptr);
  EXPECT_GE(pa, 20000);
  EXPECT_LT(pa, 20008);
}

TEST(TunNat, FullTableRefusesAndPortsAreNotReusedAtOnce) {
  NatTable nat(3, 30000);
  auto t = NatTable::Clock::now();
  std::vector<uint16_t> ports;
  for (uint16_t i = 0; i < 3; ++i)
    ports.push_back(nat.fromApp(FlowKey{kApp, kSite, uint16_t(100 + i), 80}, true, t)->port);
  EXPECT_TRUE(nat.full());
  EXPECT_EQ(nat.fromApp(FlowKey{kApp, kSite, 200, 80}, true, t), nullptr);
  // A reset frees its port; the next flow takes that one only because it is the only one free.
  nat.noteFlags(ports[0], kTcpRst, true, t);
  EXPECT_EQ(nat.size(), 2u);
  EXPECT_EQ(nat.byPort(ports[0]), nullptr);
  auto* e = nat.fromApp(FlowKey{kApp, kSite, 200, 80}, true, t);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->port, ports[0]);

  // With room, a freed port waits its turn behind the others.
  NatTable wide(4, 30000);
  uint16_t first = wide.fromApp(FlowKey{kApp, kSite, 1, 80}, true, t)->port;
  wide.noteFlags(first, kTcpRst, false, t);
  EXPECT_NE(wide.fromApp(FlowKey{kApp, kSite, 2, 80}, true, t)->port, first);
}

TEST(TunNat, EntriesLiveUntilTheFlowEndsPlusLinger) {
  using namespace std::chrono_literals;
  NatTable nat(16, 40000, 60s);
  auto t0 = NatTable::Clock::now();
  auto mk = [&](uint16_t sport) { return nat.fromApp(FlowKey{kApp, kSite, sport, 80}, true, t0)->port; };
  uint16_t finBoth = mk(1), finOne = mk(2), relayEnded = mk(3), neverAccepted = mk(4), quietOpen = mk(5);
  for (uint16_t p : {finBoth, finOne, relayEnded, quietOpen}) nat.byPort(p)->accepted = true;
  nat.noteFlags(finBoth, kTcpFin | kTcpAck, true, t0);
  nat.noteFlags(finBoth, kTcpFin | kTcpAck, false, t0 + 1s);
  nat.noteFlags(finOne, kTcpFin | kTcpAck, true, t0);
  nat.flowEnded(relayEnded, t0 + 2s);

  nat.expire(t0 + 59s);
  EXPECT_EQ(nat.size(), 5u) << "nothing is past its time yet";
  nat.expire(t0 + 62s);
  EXPECT_EQ(nat.byPort(finBoth), nullptr);
  EXPECT_EQ(nat.byPort(relayEnded), nullptr);
  EXPECT_EQ(nat.byPort(neverAccepted), nullptr) << "a handshake that never completed goes after the linger time";
  EXPECT_NE(nat.byPort(finOne), nullptr) << "a half-closed flow is still alive";
  EXPECT_NE(nat.byPort(quietOpen), nullptr) << "a quiet open flow stays";
  nat.expire(t0 + 3600s);
  EXPECT_NE(nat.byPort(quietOpen), nullptr);
}

// ---- IPv6 ----

namespace {

using Addr6 = std::array<uint8_t, 16>;
const Addr6 kApp6 = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
const Addr6 kSite6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0x80, 0, 0, 0, 0, 0, 0, 0xca, 0xfe, 0, 0x80};
const Addr6 kFake6 = {0xfd, 0x0a, 0x6f, 0xde, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
const Addr6 kTun6 = {0xfd, 0x0a, 0x6f, 0xde, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

IPAddr a6(const Addr6& a) { return IPAddr::v6(a.data()); }

// The pseudo-header of RFC 8200 section 8.1, summed here from the packet's own bytes.
uint32_t pseudo6(const Pkt& p) {
  uint32_t s = 0;
  for (std::size_t i = 8; i < 40; i += 2) s += rd16(p, i);
  return s + rd16(p, 4) + p[6];
}
bool l4Valid6(const Pkt& p) { return refSum(p.data() + 40, rd16(p, 4), pseudo6(p)) == 0xFFFF; }

Pkt makePacket6(uint8_t proto, const Addr6& src, uint16_t sport, const Addr6& dst, uint16_t dport,
                const std::string& payload, uint8_t flags = kTcpSyn) {
  std::size_t l4 = proto == kProtoTCP ? 20 : 8;
  Pkt p(40 + l4 + payload.size());
  p[0] = 0x60;
  wr16(p, 4, uint16_t(l4 + payload.size()));
  p[6] = proto;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  putTransport(p, 40, proto, sport, dport, payload, flags);
  std::size_t at = proto == kProtoTCP ? 56 : 46;
  uint16_t s = uint16_t(~refSum(p.data() + 40, p.size() - 40, pseudo6(p)));
  wr16(p, at, (proto == kProtoUDP && s == 0) ? 0xFFFF : s);
  return p;
}

Addr6 addrAt(const Pkt& p, std::size_t at) {
  Addr6 a;
  std::copy(p.begin() + long(at), p.begin() + long(at + 16), a.begin());
  return a;
}

}  // namespace

TEST(TunPacket6, RewriteKeepsChecksumsValidAndMovesAddressesAndPorts) {
  const std::pair<uint8_t, std::string> cases[] = {{kProtoTCP, ""},
                                                   {kProtoTCP, "GET / HTTP/1.1\r\n\r\n!"},
                                                   {kProtoUDP, std::string(32, '\x5a')},
                                                   {kProtoUDP, "abc"}};
  for (const auto& [proto, payload] : cases) {
    SCOPED_TRACE(std::to_string(proto) + " " + std::to_string(payload.size()));
    Pkt p = makePacket6(proto, kApp6, 40000, kSite6, 443, payload);
    ASSERT_TRUE(l4Valid6(p));
    auto info = parsePacket(p);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->v6);
    EXPECT_EQ(info->src, a6(kApp6));
    EXPECT_EQ(info->dst, a6(kSite6));
    EXPECT_FALSE(info->dst.isV4());
    EXPECT_EQ(info->l4, 40u);
    EXPECT_EQ(info->length - info->payload, payload.size());
    rewrite(p, *info, a6(kFake6), 10007, a6(kTun6), 41234);
    EXPECT_EQ(addrAt(p, 8), kFake6);
    EXPECT_EQ(addrAt(p, 24), kTun6);
    EXPECT_EQ(rd16(p, 40), 10007);
    EXPECT_EQ(rd16(p, 42), 41234);
    EXPECT_TRUE(l4Valid6(p));
    auto back = parsePacket(p);
    ASSERT_TRUE(back);
    rewrite(p, *back, a6(kApp6), 40000, a6(kSite6), 443);
    EXPECT_EQ(p, makePacket6(proto, kApp6, 40000, kSite6, 443, payload)) << "and back again: the original";
  }
}

TEST(TunPacket6, PartialChecksumFollowsTheRewrite) {
  Pkt p = makePacket6(kProtoTCP, kApp6, 40000, kSite6, 443, std::string(3001, '\x7e'), kTcpAck);
  wr16(p, 56, refSum(nullptr, 0, pseudo6(p)));
  auto info = parsePacket(p);
  ASSERT_TRUE(info);
  rewrite(p, *info, a6(kFake6), 10007, a6(kTun6), 41234, /*partialL4=*/true);
  EXPECT_EQ(rd16(p, 56), refSum(nullptr, 0, pseudo6(p)));
  EXPECT_EQ(pseudoHeaderSum(a6(kFake6), a6(kTun6), kProtoTCP, p.size() - 40), rd16(p, 56));
  wr16(p, 56, uint16_t(~refSum(p.data() + 40, p.size() - 40)));
  EXPECT_TRUE(l4Valid6(p)) << "completed as the kernel completes it";
}

TEST(TunPacket6, MalformedPacketsAreRefused) {
  Pkt good = makePacket6(kProtoTCP, kApp6, 40000, kSite6, 80, "hello");
  auto edit = [](Pkt p, auto f) {
    f(p);
    return p;
  };
  const std::pair<const char*, Pkt> cases[] = {
      {"shorter than the fixed header", Pkt(good.begin(), good.begin() + 39)},
      {"payload length past the read", edit(good, [](Pkt& p) { wr16(p, 4, uint16_t(p.size() - 39)); })},
      {"zero payload length (jumbogram)", edit(good, [](Pkt& p) { wr16(p, 4, 0); })},
      {"hop-by-hop options", edit(good, [](Pkt& p) { p[6] = 0; })},
      {"fragment header", edit(good, [](Pkt& p) { p[6] = 44; })},
      {"ICMPv6", edit(good, [](Pkt& p) { p[6] = 58; })},
      {"TCP header cut", edit(good, [](Pkt& p) { wr16(p, 4, 19); })},
      {"IPv4-mapped source", edit(good,
                                  [](Pkt& p) {
                                    std::fill(p.begin() + 8, p.begin() + 18, 0);
                                    p[18] = p[19] = 0xFF;
                                  })},
      {"IPv4-mapped destination", edit(good,
                                       [](Pkt& p) {
                                         std::fill(p.begin() + 24, p.begin() + 34, 0);
                                         p[34] = p[35] = 0xFF;
                                       })},
      {"version 5", edit(good, [](Pkt& p) { p[0] = 0x50; })},
  };
  for (const auto& [name, pkt] : cases) EXPECT_FALSE(parsePacket(pkt)) << name;
  EXPECT_TRUE(parsePacket(good));
  EXPECT_FALSE(parseIPv4(good)) << "the IPv4 parser takes IPv4 alone";
}

TEST(TunPacket6, BuiltPacketsCarryValidChecksums) {
  Pkt udp = buildUDP(a6(kSite6), 53, a6(kApp6), 40000, std::vector<uint8_t>{1, 2, 3, 4, 5});
  EXPECT_EQ(udp[0] >> 4, 6);
  EXPECT_TRUE(l4Valid6(udp));
  auto u = parsePacket(udp);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->src, a6(kSite6));
  EXPECT_EQ(u->dst, a6(kApp6));
  EXPECT_EQ(u->dport, 40000);
  EXPECT_EQ(u->length - u->payload, 5u);

  auto s = parsePacket(makePacket6(kProtoTCP, kApp6, 40000, kSite6, 443, ""));
  ASSERT_TRUE(s);
  Pkt rst = buildResetFor(*s);
  EXPECT_TRUE(l4Valid6(rst));
  auto r = parsePacket(rst);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->src, a6(kSite6));
  EXPECT_EQ(r->dst, a6(kApp6));
  EXPECT_EQ(r->sport, 443);
  EXPECT_EQ(r->dport, 40000);
  EXPECT_EQ(r->tcpFlags, kTcpRst | kTcpAck);
  EXPECT_EQ(r->ack, 0x11223345u);
}

TEST(TunNat, IPv6AndIPv4FlowsAreKeptApart) {
  NatTable nat(8, 20000);
  auto t = NatTable::Clock::now();
  // The IPv6 addresses end in the same bytes as the IPv4 ones: the keys must still differ.
  Addr6 app = kApp6, site = kSite6;
  for (int i = 0; i < 4; ++i) {
    app[12 + i] = IPAddr(kApp).b[12 + i];
    site[12 + i] = IPAddr(kSite).b[12 + i];
  }
  FlowKey v4{kApp, kSite, 40000, 443}, v6{a6(app), a6(site), 40000, 443};
  uint16_t p4 = nat.fromApp(v4, true, t)->port;
  uint16_t p6 = nat.fromApp(v6, true, t)->port;
  EXPECT_NE(p4, p6);
  EXPECT_EQ(nat.byPort(p4)->key, v4);
  EXPECT_EQ(nat.byPort(p6)->key, v6);
  EXPECT_EQ(nat.fromApp(v6, false, t)->port, p6);
  EXPECT_EQ(nat.size(), 2u);
}
