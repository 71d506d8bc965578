#include "core/tun/coalesce.h"

#include <cstring>
#include <optional>

#include "core/tun/packet.h"

namespace varkel::tun {

namespace {

constexpr std::size_t kHeader = sizeof(VnetHeader);
constexpr uint8_t kGsoNone = 0;
constexpr uint8_t kGsoTCPv4 = 1;  // the ECN variant (0x80 set) is left alone
constexpr std::size_t kMaxIPLength = 65535;

uint16_t get16(std::span<const uint8_t> p, std::size_t at) { return uint16_t((p[at] << 8) | p[at + 1]); }
void put16(std::span<uint8_t> p, std::size_t at, uint16_t v) {
  p[at] = uint8_t(v >> 8);
  p[at + 1] = uint8_t(v);
}

struct Seg {
  VnetHeader vh;
  PacketInfo info;
  std::size_t payloadLen = 0;
};

// A frame that may take part at all: a TCP packet with a partial checksum at csum_start 20,
// offset 16, only ACK (and PSH) set, some payload.
std::optional<Seg> parseSeg(std::span<const uint8_t> frame) {
  if (frame.size() < kHeader) return std::nullopt;
  Seg s;
  std::memcpy(&s.vh, frame.data(), kHeader);
  if ((s.vh.flags & VnetHeader::kNeedsCsum) == 0) return std::nullopt;
  if (s.vh.gsoType != kGsoNone && s.vh.gsoType != kGsoTCPv4) return std::nullopt;
  auto info = parseIPv4(frame.subspan(kHeader));
  if (!info || info->proto != kProtoTCP) return std::nullopt;
  if (s.vh.csumStart != info->l4 || s.vh.csumOffset != 16) return std::nullopt;
  if ((info->tcpFlags & uint8_t(~0x08)) != kTcpAck) return std::nullopt;  // ACK, PSH (0x08) at most
  s.info = *info;
  s.payloadLen = info->length - info->payload;
  if (s.payloadLen == 0) return std::nullopt;
  return s;
}

// Later segments may join s: offloaded as TSO4 with a known segment size, whole segments only.
bool startable(const Seg& s) {
  return s.vh.gsoType == kGsoTCPv4 && s.vh.gsoSize != 0 && s.payloadLen % s.vh.gsoSize == 0;
}

// The options of a and b are the timestamp option alone in the usual layout (NOP, NOP, kind 8,
// length 10), and b's stamp is not older than a's.
bool laterTimestamp(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  static constexpr uint8_t kLead[4] = {1, 1, 8, 10};
  if (a.size() != 12 || b.size() != 12) return false;
  if (std::memcmp(a.data(), kLead, 4) != 0 || std::memcmp(b.data(), kLead, 4) != 0) return false;
  auto get32 = [](std::span<const uint8_t> p, std::size_t at) {
    return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | uint32_t(p[at + 3]);
  };
  return int32_t(get32(b, 4) - get32(a, 4)) >= 0 && int32_t(get32(b, 8) - get32(a, 8)) >= 0;
}

}  // namespace

bool coalesceStart(std::span<const uint8_t> frame) {
  auto s = parseSeg(frame);
  return s && startable(*s);
}

bool sameFlow(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() < kHeader || b.size() < kHeader) return false;
  auto x = parseIPv4(a.subspan(kHeader));
  auto y = parseIPv4(b.subspan(kHeader));
  return x && y && x->proto == kProtoTCP && y->proto == kProtoTCP && x->src == y->src && x->dst == y->dst &&
         x->sport == y->sport && x->dport == y->dport;
}

bool coalesceAppend(std::span<uint8_t> buf, std::size_t& pendingLen, std::span<const uint8_t> next) {
  if (pendingLen > buf.size()) return false;
  std::span<uint8_t> pending = buf.first(pendingLen);
  auto p = parseSeg(pending);
  if (!p || !startable(*p)) return false;
  auto n = parseSeg(next);
  if (!n) return false;
  const PacketInfo& pi = p->info;
  const PacketInfo& ni = n->info;
  if (pi.src != ni.src || pi.dst != ni.dst || pi.sport != ni.sport || pi.dport != ni.dport) return false;
  if (ni.seq != pi.seq + uint32_t(p->payloadLen) || ni.ack != pi.ack) return false;
  // The same header length and the same options byte for byte, or a timestamp that moved on.
  if (ni.payload != pi.payload) return false;
  std::span<const uint8_t> pp = pending.subspan(kHeader), np = next.subspan(kHeader);
  const std::size_t optLen = pi.payload - pi.l4 - 20;
  const bool newerStamp = std::memcmp(pp.data() + pi.l4 + 20, np.data() + ni.l4 + 20, optLen) != 0;
  if (newerStamp && !laterTimestamp(pp.subspan(pi.l4 + 20, optLen), np.subspan(ni.l4 + 20, optLen))) return false;
  // Whole segments of one size: all but the last piece of an offloaded packet are that size.
  const uint16_t mss = p->vh.gsoSize;
  if (n->vh.gsoType == kGsoTCPv4 ? n->vh.gsoSize != mss : n->payloadLen > mss) return false;
  const std::size_t total = pi.length + n->payloadLen;
  if (total > kMaxIPLength || kHeader + total > buf.size()) return false;

  std::span<uint8_t> out = buf.subspan(kHeader);
  std::memcpy(out.data() + pi.length, np.data() + ni.payload, n->payloadLen);
  put16(out, 2, uint16_t(total));
  put16(out, 10, 0);
  put16(out, 10, inetChecksum(out.first(20)));
  out[pi.l4 + 13] |= np[ni.l4 + 13];              // PSH, when the appended piece had it
  put16(out, pi.l4 + 14, get16(np, ni.l4 + 14));  // the newest window
  if (newerStamp) std::memcpy(out.data() + pi.l4 + 20, np.data() + ni.l4 + 20, optLen);
  // The partial checksum: the pseudo-header sum, not complemented, over the new length.
  const std::size_t tcpLen = total - pi.l4;
  put16(out, pi.l4 + 16, pseudoHeaderSum(pi.src, pi.dst, kProtoTCP, tcpLen));
  pendingLen = kHeader + total;
  return true;
}

}  // namespace varkel::tun
