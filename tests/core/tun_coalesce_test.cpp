// Coalescing of offloaded TCP segments before they go back into the adapter: what may be merged
// is merged into one valid offloaded packet (checksums completed here the way the kernel would,
// with an independent sum), and everything the kernel's own offload would not merge is refused
// without a change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/tun/coalesce.h"
#include "core/tun/packet.h"

using namespace varkel::tun;
using Frame = std::vector<uint8_t>;

namespace {

constexpr std::size_t kH = sizeof(VnetHeader);
constexpr uint16_t kMss = 1000;
const uint32_t kFrom = ipv4(203, 0, 113, 7), kTo = ipv4(10, 111, 222, 9);

uint16_t refSum(const uint8_t* p, std::size_t n, uint32_t start = 0) {
  uint64_t s = start;
  for (std::size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? uint32_t(p[i]) << 8 : p[i];
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}
uint16_t rd16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t rd32(const uint8_t* p) { return (uint32_t(rd16(p)) << 16) | rd16(p + 2); }
void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void wr32(uint8_t* p, uint32_t v) {
  wr16(p, uint16_t(v >> 16));
  wr16(p + 2, uint16_t(v));
}
uint32_t pseudo(const uint8_t* ip) {
  uint32_t src = rd32(ip + 12), dst = rd32(ip + 16);
  return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + ip[9] + uint32_t(rd16(ip + 2) - 20);
}

struct Seg {
  uint32_t seq = 5000;
  std::size_t payload = kMss;
  uint8_t flags = kTcpAck;
  uint16_t window = 500;
  uint32_t ack = 777;
  uint32_t tsval = 42;  // in the timestamp option
  uint32_t tsecr = 99;
  uint8_t optKind = 8;      // another kind of the same length makes options other than a timestamp
  uint8_t gso = 1;          // TCPV4
  uint16_t gsoSize = kMss;  // 0 for a single segment
  uint16_t sport = 443;
  char fill = 'a';
};

// A frame as the kernel hands it over: virtio-net header, IPv4, TCP with the timestamp option,
// partial checksum (the pseudo-header sum, not complemented).
Frame frame(const Seg& s) {
  const std::size_t tcpHdr = 32, total = 20 + tcpHdr + s.payload;
  Frame f(kH + total);
  VnetHeader vh;
  vh.flags = VnetHeader::kNeedsCsum;
  vh.gsoType = s.gso;
  vh.hdrLen = uint16_t(20 + tcpHdr);
  vh.gsoSize = s.gso != 0 ? s.gsoSize : 0;
  vh.csumStart = 20;
  vh.csumOffset = 16;
  std::memcpy(f.data(), &vh, kH);
  uint8_t* ip = f.data() + kH;
  ip[0] = 0x45;
  wr16(ip + 2, uint16_t(total));
  wr16(ip + 6, 0x4000);
  ip[8] = 64;
  ip[9] = kProtoTCP;
  wr32(ip + 12, kFrom);
  wr32(ip + 16, kTo);
  wr16(ip + 10, uint16_t(~refSum(ip, 20)));
  uint8_t* th = ip + 20;
  wr16(th, s.sport);
  wr16(th + 2, 40000);
  wr32(th + 4, s.seq);
  wr32(th + 8, s.ack);
  th[12] = uint8_t((tcpHdr / 4) << 4);
  th[13] = s.flags;
  wr16(th + 14, s.window);
  th[20] = 1;  // NOP, NOP, timestamp
  th[21] = 1;
  th[22] = s.optKind;
  th[23] = 10;
  wr32(th + 24, s.tsval);
  wr32(th + 28, s.tsecr);
  for (std::size_t i = 0; i < s.payload; ++i) th[tcpHdr + i] = uint8_t(s.fill + i % 7);
  wr16(th + 16, refSum(nullptr, 0, pseudo(ip)));
  return f;
}

// The packet the kernel would deliver: the checksum completed over the TCP bytes; valid when a
// fresh sum over pseudo header and segment gives all ones.
bool completesValid(Frame f) {
  uint8_t* ip = f.data() + kH;
  std::size_t total = rd16(ip + 2);
  if (refSum(ip, 20) != 0xFFFF) return false;
  wr16(ip + 36, uint16_t(~refSum(ip + 20, total - 20)));
  return refSum(ip + 20, total - 20, pseudo(ip)) == 0xFFFF;
}

std::string payloadOf(const Frame& f) {
  const uint8_t* ip = f.data() + kH;
  std::size_t total = rd16(ip + 2), off = 20 + std::size_t(ip[32] >> 4) * 4;
  return std::string(ip + off, ip + total);
}

}  // namespace

TEST(TunCoalesce, InSequenceSegmentsBecomeOneValidOffloadedPacket) {
  // Two offloaded pieces and a short single segment with PSH, a newer window and a newer
  // timestamp (the tail of a send, stamped a tick later).
  Seg a;
  a.payload = 3 * kMss;
  Seg b = a;
  b.seq = a.seq + 3 * kMss;
  b.payload = 2 * kMss;
  b.fill = 'k';
  Seg c = b;
  c.seq = b.seq + 2 * kMss;
  c.payload = 123;
  c.gso = 0;
  c.flags = kTcpAck | 0x08;
  c.window = 650;
  c.tsval = b.tsval + 1;
  c.tsecr = b.tsecr + 3;
  c.fill = 'x';
  Frame fa = frame(a), fb = frame(b), fc = frame(c);
  const std::string want = payloadOf(fa) + payloadOf(fb) + payloadOf(fc);

  std::vector<uint8_t> buf(70000);
  ASSERT_TRUE(coalesceStart(fa));
  std::memcpy(buf.data(), fa.data(), fa.size());
  std::size_t len = fa.size();
  EXPECT_TRUE(sameFlow(std::span<const uint8_t>(buf.data(), len), fb));
  ASSERT_TRUE(coalesceAppend(buf, len, fb));
  ASSERT_TRUE(coalesceAppend(buf, len, fc));
  Frame merged(buf.begin(), buf.begin() + long(len));
  EXPECT_EQ(payloadOf(merged), want);
  const uint8_t* ip = merged.data() + kH;
  EXPECT_EQ(rd16(ip + 2), 20 + 32 + want.size());
  EXPECT_EQ(rd32(ip + 24), a.seq);
  EXPECT_EQ(ip[33], kTcpAck | 0x08) << "PSH of the last piece is kept";
  EXPECT_EQ(rd16(ip + 34), 650) << "the newest window";
  EXPECT_EQ(rd32(ip + 44), c.tsval) << "the newest timestamp";
  EXPECT_EQ(rd32(ip + 48), c.tsecr);
  VnetHeader vh;
  std::memcpy(&vh, merged.data(), kH);
  EXPECT_EQ(vh.gsoType, 1);
  EXPECT_EQ(vh.gsoSize, kMss);
  EXPECT_EQ(vh.flags, VnetHeader::kNeedsCsum);
  EXPECT_TRUE(completesValid(merged));
  // The short last piece ends the run: nothing may follow a partial segment.
  Seg d = c;
  d.seq = c.seq + 123;
  EXPECT_FALSE(coalesceAppend(buf, len, frame(d)));
}

TEST(TunCoalesce, WhatTheKernelWouldNotMergeIsLeftAlone) {
  Seg base;
  base.payload = 2 * kMss;
  auto next = [&](auto change) {
    Seg s = base;
    s.seq = base.seq + uint32_t(base.payload);
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    Seg seg;
  };
  const Case cases[] = {
      {"a gap in sequence", next([](Seg& s) { s.seq += 1; })},
      {"a repeat", next([](Seg& s) { s.seq -= kMss; })},
      {"another acknowledgement", next([](Seg& s) { s.ack += 1; })},
      {"an older timestamp", next([](Seg& s) { s.tsval -= 1; })},
      {"an older echoed timestamp", next([](Seg& s) { s.tsecr -= 1; })},
      {"other options", next([](Seg& s) { s.optKind = 30; })},
      {"other options with a newer stamp", next([](Seg& s) {
         s.optKind = 30;
         s.tsval += 1;
       })},
      {"FIN", next([](Seg& s) { s.flags = kTcpAck | kTcpFin; })},
      {"RST", next([](Seg& s) { s.flags = kTcpAck | kTcpRst; })},
      {"no ACK", next([](Seg& s) { s.flags = 0x08; })},
      {"no payload (a pure acknowledgement)", next([](Seg& s) { s.payload = 0; })},
      {"another segment size", next([](Seg& s) { s.gsoSize = kMss / 2; })},
      {"a single segment larger than the segment size", next([](Seg& s) {
         s.gso = 0;
         s.payload = kMss + 1;
       })},
      {"another flow", next([](Seg& s) { s.sport = 444; })},
      {"ECN offload", next([](Seg& s) { s.gso = 0x81; })},
      {"past 64 KiB", next([](Seg& s) { s.payload = 64 * kMss; })},
  };
  std::vector<uint8_t> buf(140000);
  Frame first = frame(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memcpy(buf.data(), first.data(), first.size());
    std::size_t len = first.size();
    std::vector<uint8_t> before(buf.begin(), buf.begin() + long(len));
    EXPECT_FALSE(coalesceAppend(buf, len, frame(c.seg)));
    EXPECT_EQ(len, first.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), buf.begin()));
  }
  // Nor does a frame start a run that could not take more: a single segment (its segment size
  // unknown), a payload that ends in a partial segment, a pure acknowledgement, one without a
  // partial checksum.
  Seg single = base;
  single.gso = 0;
  EXPECT_FALSE(coalesceStart(frame(single)));
  Seg ragged = base;
  ragged.payload = kMss + 5;
  EXPECT_FALSE(coalesceStart(frame(ragged)));
  Seg ack = base;
  ack.payload = 0;
  EXPECT_FALSE(coalesceStart(frame(ack)));
  Frame whole = frame(base);
  whole[0] = 0;  // flags: checksum complete
  EXPECT_FALSE(coalesceStart(whole));
  // A buffer too small for the result refuses too.
  std::vector<uint8_t> small(first.size() + 10);
  std::memcpy(small.data(), first.data(), first.size());
  std::size_t len = first.size();
  EXPECT_FALSE(coalesceAppend(small, len, frame(next([](Seg&) {}))));
}
