#include "core/tun/packet.h"

namespace varkel::core::tun {

namespace {

uint16_t get16(std::span<const uint8_t> p, std::size_t at) { return uint16_t((p[at] << 8) | p[at + 1]); }
uint32_t get32(std::span<const uint8_t> p, std::size_t at) {
  return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | uint32_t(p[at + 3]);
}
void put16(std::span<uint8_t> p, std::size_t at, uint16_t v) {
  p[at] = uint8_t(v >> 8);
  p[at + 1] = uint8_t(v);
}
void put32(std::span<uint8_t> p, std::size_t at, uint32_t v) {
  put16(p, at, uint16_t(v >> 16));
  put16(p, at + 2, uint16_t(v));
}

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m'), on 16-bit words.
uint16_t csumAdjust(uint16_t sum, uint16_t oldWord, uint16_t newWord) {
  uint32_t s = uint16_t(~sum) + uint32_t(uint16_t(~oldWord)) + newWord;
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(~s);
}
uint16_t csumAdjust32(uint16_t sum, uint32_t oldV, uint32_t newV) {
  sum = csumAdjust(sum, uint16_t(oldV >> 16), uint16_t(newV >> 16));
  return csumAdjust(sum, uint16_t(oldV), uint16_t(newV));
}

uint32_t pseudoSum(uint32_t src, uint32_t dst, uint8_t proto, std::size_t len) {
  return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + proto + uint32_t(len);
}

void putIPHeader(std::span<uint8_t> p, std::size_t total, uint8_t proto, uint32_t src, uint32_t dst) {
  p[0] = 0x45;
  p[1] = 0;
  put16(p, 2, uint16_t(total));
  put16(p, 4, 0);       // identification: unused with DF
  put16(p, 6, 0x4000);  // DF
  p[8] = 64;
  p[9] = proto;
  put16(p, 10, 0);
  put32(p, 12, src);
  put32(p, 16, dst);
  put16(p, 10, inetChecksum(p.subspan(0, 20)));
}

}  // namespace

uint16_t inetChecksum(std::span<const uint8_t> data, uint32_t partial) {
  uint64_t sum = partial;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += uint32_t((data[i] << 8) | data[i + 1]);
  if (i < data.size()) sum += uint32_t(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

std::optional<PacketInfo> parseIPv4(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return std::nullopt;
  std::size_t ihl = std::size_t(pkt[0] & 0x0F) * 4;
  // Options are never set by the kernel on the packets we capture; refusing them keeps the
  // header a fixed 20 bytes for every rewrite.
  if (ihl != 20) return std::nullopt;
  std::size_t total = get16(pkt, 2);
  if (total < ihl || total > pkt.size()) return std::nullopt;
  uint16_t frag = get16(pkt, 6);
  if ((frag & 0x2000) != 0 || (frag & 0x1FFF) != 0) return std::nullopt;  // MF or an offset
  PacketInfo info;
  info.proto = pkt[9];
  info.src = get32(pkt, 12);
  info.dst = get32(pkt, 16);
  info.length = total;
  info.l4 = ihl;
  std::size_t l4len = total - ihl;
  if (info.proto == kProtoTCP) {
    if (l4len < 20) return std::nullopt;
    std::size_t doff = std::size_t(pkt[ihl + 12] >> 4) * 4;
    if (doff < 20 || doff > l4len) return std::nullopt;
    info.sport = get16(pkt, ihl);
    info.dport = get16(pkt, ihl + 2);
    info.seq = get32(pkt, ihl + 4);
    info.ack = get32(pkt, ihl + 8);
    info.tcpFlags = pkt[ihl + 13];
    info.payload = ihl + doff;
  } else if (info.proto == kProtoUDP) {
    if (l4len < 8) return std::nullopt;
    std::size_t ulen = get16(pkt, ihl + 4);
    if (ulen < 8 || ulen > l4len) return std::nullopt;
    info.sport = get16(pkt, ihl);
    info.dport = get16(pkt, ihl + 2);
    info.payload = ihl + 8;
    info.length = ihl + ulen;  // the UDP length bounds the payload
  } else {
    return std::nullopt;
  }
  return info;
}

void rewrite(std::span<uint8_t> pkt, const PacketInfo& info, uint32_t src, uint16_t sport, uint32_t dst,
             uint16_t dport, bool partialL4) {
  uint16_t ipSum = get16(pkt, 10);
  ipSum = csumAdjust32(ipSum, info.src, src);
  ipSum = csumAdjust32(ipSum, info.dst, dst);
  put16(pkt, 10, ipSum);
  put32(pkt, 12, src);
  put32(pkt, 16, dst);

  std::size_t sumAt = info.l4 + (info.proto == kProtoTCP ? 16 : 6);
  uint16_t l4Sum = get16(pkt, sumAt);
  if (partialL4) {
    // An uncomplemented sum moves the other way: S' = ~adjust(~S).
    uint16_t pseudo = uint16_t(~l4Sum);
    pseudo = csumAdjust32(pseudo, info.src, src);
    pseudo = csumAdjust32(pseudo, info.dst, dst);
    put16(pkt, sumAt, uint16_t(~pseudo));
    put16(pkt, info.l4, sport);
    put16(pkt, info.l4 + 2, dport);
    return;
  }
  bool udpNoSum = info.proto == kProtoUDP && l4Sum == 0;
  l4Sum = csumAdjust32(l4Sum, info.src, src);
  l4Sum = csumAdjust32(l4Sum, info.dst, dst);
  l4Sum = csumAdjust(l4Sum, info.sport, sport);
  l4Sum = csumAdjust(l4Sum, info.dport, dport);
  if (info.proto == kProtoUDP) {
    if (udpNoSum) l4Sum = 0;
    else if (l4Sum == 0) l4Sum = 0xFFFF;  // zero means "no checksum" in UDP
  }
  put16(pkt, sumAt, l4Sum);
  put16(pkt, info.l4, sport);
  put16(pkt, info.l4 + 2, dport);
}

std::vector<uint8_t> buildUDP(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                              std::span<const uint8_t> payload) {
  std::size_t ulen = 8 + payload.size();
  std::vector<uint8_t> out(20 + ulen);
  std::span<uint8_t> p(out);
  putIPHeader(p, out.size(), kProtoUDP, src, dst);
  put16(p, 20, sport);
  put16(p, 22, dport);
  put16(p, 24, uint16_t(ulen));
  put16(p, 26, 0);
  std::copy(payload.begin(), payload.end(), out.begin() + 28);
  uint16_t sum = inetChecksum(p.subspan(20), pseudoSum(src, dst, kProtoUDP, ulen));
  put16(p, 26, sum == 0 ? 0xFFFF : sum);
  return out;
}

std::vector<uint8_t> buildResetFor(const PacketInfo& syn) {
  std::vector<uint8_t> out(40);
  std::span<uint8_t> p(out);
  putIPHeader(p, out.size(), kProtoTCP, syn.dst, syn.src);
  put16(p, 20, syn.dport);
  put16(p, 22, syn.sport);
  put32(p, 24, 0);
  // The SYN takes one sequence number (its payload, if any, is not acknowledged by a refusal).
  put32(p, 28, syn.seq + 1);
  p[32] = 5 << 4;
  p[33] = kTcpRst | kTcpAck;
  put16(p, 34, 0);
  put16(p, 36, 0);
  put16(p, 38, 0);
  put16(p, 36, inetChecksum(p.subspan(20), pseudoSum(syn.dst, syn.src, kProtoTCP, 20)));
  return out;
}

}  // namespace varkel::core::tun
