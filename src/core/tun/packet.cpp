#include "core/tun/packet.h"

#include <algorithm>

namespace varkel::tun {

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
// The 16-bit words of an address as the packet carries it: 2 for IPv4, 8 for IPv6.
uint32_t addrSum(const IPAddr& a) {
  uint32_t s = 0;
  for (std::size_t i = a.isV4() ? 12 : 0; i < 16; i += 2) s += uint32_t((a.b[i] << 8) | a.b[i + 1]);
  return s;
}

uint32_t pseudoSum(const IPAddr& src, const IPAddr& dst, uint8_t proto, std::size_t len) {
  return addrSum(src) + addrSum(dst) + proto + uint32_t(len);
}

// The checksum update for one address moving to another, word by word.
uint16_t csumAdjustAddr(uint16_t sum, const IPAddr& from, const IPAddr& to) {
  for (std::size_t i = from.isV4() ? 12 : 0; i < 16; i += 2) {
    sum = csumAdjust(sum, uint16_t((from.b[i] << 8) | from.b[i + 1]), uint16_t((to.b[i] << 8) | to.b[i + 1]));
  }
  return sum;
}

void putAddr(std::span<uint8_t> p, std::size_t at, const IPAddr& a) {
  const std::size_t from = a.isV4() ? 12 : 0;
  std::copy(a.b.begin() + long(from), a.b.end(), p.begin() + long(at));
}

// The IP header of a packet we make; returns the offset of the transport header.
std::size_t putIPHeader(std::span<uint8_t> p, std::size_t total, uint8_t proto, const IPAddr& src, const IPAddr& dst) {
  if (!src.isV4()) {
    put32(p, 0, 0x60000000);  // version 6, no traffic class or flow label
    put16(p, 4, uint16_t(total - 40));
    p[6] = proto;
    p[7] = 64;
    putAddr(p, 8, src);
    putAddr(p, 24, dst);
    return 40;
  }
  p[0] = 0x45;
  p[1] = 0;
  put16(p, 2, uint16_t(total));
  put16(p, 4, 0);       // identification: unused with DF
  put16(p, 6, 0x4000);  // DF
  p[8] = 64;
  p[9] = proto;
  put16(p, 10, 0);
  putAddr(p, 12, src);
  putAddr(p, 16, dst);
  put16(p, 10, inetChecksum(p.subspan(0, 20)));
  return 20;
}

// The transport part of a packet whose IP header was read: l4len bytes from info.l4 on.
bool parseTransport(std::span<const uint8_t> pkt, std::size_t l4len, PacketInfo& info) {
  const std::size_t at = info.l4;
  if (info.proto == kProtoTCP) {
    if (l4len < 20) return false;
    std::size_t doff = std::size_t(pkt[at + 12] >> 4) * 4;
    if (doff < 20 || doff > l4len) return false;
    info.sport = get16(pkt, at);
    info.dport = get16(pkt, at + 2);
    info.seq = get32(pkt, at + 4);
    info.ack = get32(pkt, at + 8);
    info.tcpFlags = pkt[at + 13];
    info.payload = at + doff;
    return true;
  }
  if (info.proto == kProtoUDP) {
    if (l4len < 8) return false;
    std::size_t ulen = get16(pkt, at + 4);
    if (ulen < 8 || ulen > l4len) return false;
    info.sport = get16(pkt, at);
    info.dport = get16(pkt, at + 2);
    info.payload = at + 8;
    info.length = at + ulen;  // the UDP length bounds the payload
    return true;
  }
  return false;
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
  if (!parseTransport(pkt, total - ihl, info)) return std::nullopt;
  return info;
}

std::optional<PacketInfo> parseIPv6(std::span<const uint8_t> pkt) {
  if (pkt.size() < 40 || (pkt[0] >> 4) != 6) return std::nullopt;
  std::size_t plen = get16(pkt, 4);
  if (plen == 0 || 40 + plen > pkt.size()) return std::nullopt;
  PacketInfo info;
  info.v6 = true;
  info.proto = pkt[6];  // an extension header is no transport protocol here: refused below
  info.src = IPAddr::v6(pkt.data() + 8);
  info.dst = IPAddr::v6(pkt.data() + 24);
  if (info.src.isV4() || info.dst.isV4()) return std::nullopt;
  info.length = 40 + plen;
  info.l4 = 40;
  if (!parseTransport(pkt, plen, info)) return std::nullopt;
  return info;
}

std::optional<PacketInfo> parsePacket(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return std::nullopt;
  return (pkt[0] >> 4) == 6 ? parseIPv6(pkt) : parseIPv4(pkt);
}

uint16_t pseudoHeaderSum(const IPAddr& src, const IPAddr& dst, uint8_t proto, std::size_t l4Length) {
  uint32_t sum = pseudoSum(src, dst, proto, l4Length);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

void rewrite(std::span<uint8_t> pkt, const PacketInfo& info, const IPAddr& src, uint16_t sport, const IPAddr& dst,
             uint16_t dport, bool partialL4) {
  if (info.v6) {
    putAddr(pkt, 8, src);
    putAddr(pkt, 24, dst);
  } else {
    uint16_t ipSum = get16(pkt, 10);
    ipSum = csumAdjustAddr(ipSum, info.src, src);
    ipSum = csumAdjustAddr(ipSum, info.dst, dst);
    put16(pkt, 10, ipSum);
    putAddr(pkt, 12, src);
    putAddr(pkt, 16, dst);
  }

  std::size_t sumAt = info.l4 + (info.proto == kProtoTCP ? 16 : 6);
  uint16_t l4Sum = get16(pkt, sumAt);
  if (partialL4) {
    // An uncomplemented sum moves the other way: S' = ~adjust(~S).
    uint16_t pseudo = uint16_t(~l4Sum);
    pseudo = csumAdjustAddr(pseudo, info.src, src);
    pseudo = csumAdjustAddr(pseudo, info.dst, dst);
    put16(pkt, sumAt, uint16_t(~pseudo));
    put16(pkt, info.l4, sport);
    put16(pkt, info.l4 + 2, dport);
    return;
  }
  // Over IPv4 a zero UDP checksum means none was computed; over IPv6 it is always there.
  bool udpNoSum = info.proto == kProtoUDP && !info.v6 && l4Sum == 0;
  l4Sum = csumAdjustAddr(l4Sum, info.src, src);
  l4Sum = csumAdjustAddr(l4Sum, info.dst, dst);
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

std::vector<uint8_t> buildUDP(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport,
                              std::span<const uint8_t> payload) {
  const std::size_t ip = src.isV4() ? 20 : 40;
  std::size_t ulen = 8 + payload.size();
  std::vector<uint8_t> out(ip + ulen);
  std::span<uint8_t> p(out);
  putIPHeader(p, out.size(), kProtoUDP, src, dst);
  put16(p, ip, sport);
  put16(p, ip + 2, dport);
  put16(p, ip + 4, uint16_t(ulen));
  put16(p, ip + 6, 0);
  std::copy(payload.begin(), payload.end(), out.begin() + long(ip + 8));
  uint16_t sum = inetChecksum(p.subspan(ip), pseudoSum(src, dst, kProtoUDP, ulen));
  put16(p, ip + 6, sum == 0 ? 0xFFFF : sum);
  return out;
}

std::vector<std::vector<uint8_t>> buildUDPFragments(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                                    std::span<const uint8_t> payload, std::size_t mtu, uint16_t id) {
  constexpr std::size_t kMaxPayload = 65535 - 28;
  if (payload.size() > kMaxPayload || mtu < 28) return {};
  std::vector<uint8_t> whole = buildUDP(src, sport, dst, dport, payload);
  if (whole.size() <= mtu) return {std::move(whole)};
  // Every fragment but the last carries a multiple of 8 bytes (offsets count 8-byte units).
  const std::size_t step = (mtu - 20) / 8 * 8;
  const std::size_t data = whole.size() - 20;
  std::vector<std::vector<uint8_t>> out;
  out.reserve((data + step - 1) / step);
  for (std::size_t off = 0; off < data; off += step) {
    std::size_t n = std::min(step, data - off);
    std::vector<uint8_t> f(20 + n);
    std::span<uint8_t> p(f);
    std::copy(whole.begin(), whole.begin() + 20, f.begin());
    std::copy(whole.begin() + long(20 + off), whole.begin() + long(20 + off + n), f.begin() + 20);
    put16(p, 2, uint16_t(20 + n));
    put16(p, 4, id);
    put16(p, 6, uint16_t((off + n < data ? 0x2000 : 0) | (off / 8)));  // MF on all but the last
    put16(p, 10, 0);
    put16(p, 10, inetChecksum(p.subspan(0, 20)));
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<uint8_t> buildResetFor(const PacketInfo& syn) {
  const std::size_t ip = syn.v6 ? 40 : 20;
  std::vector<uint8_t> out(ip + 20);
  std::span<uint8_t> p(out);
  putIPHeader(p, out.size(), kProtoTCP, syn.dst, syn.src);
  put16(p, ip, syn.dport);
  put16(p, ip + 2, syn.sport);
  put32(p, ip + 4, 0);
  // The SYN takes one sequence number (its payload, if any, is not acknowledged by a refusal).
  put32(p, ip + 8, syn.seq + 1);
  p[ip + 12] = 5 << 4;
  p[ip + 13] = kTcpRst | kTcpAck;
  put16(p, ip + 14, 0);
  put16(p, ip + 16, 0);
  put16(p, ip + 18, 0);
  put16(p, ip + 16, inetChecksum(p.subspan(ip), pseudoSum(syn.dst, syn.src, kProtoTCP, 20)));
  return out;
}

}  // namespace varkel::tun
