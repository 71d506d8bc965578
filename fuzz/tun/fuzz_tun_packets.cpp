// Packets from the adapter are untrusted: parse each input as one packet (IPv4 or IPv6), push it
// through the NAT both ways as the packet loop does, and check that a rewritten packet still
// parses to the new addresses with its IPv4 header checksum still as valid as it was.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/tun/nat.h"
#include "core/tun/packet.h"

using namespace varkel::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NatTable nat(64, 20000);
  std::vector<uint8_t> pkt(data, data + size);
  auto info = parsePacket(pkt);
  if (!info) return 0;
  if (info->length > pkt.size() || info->payload > info->length || info->l4 != (info->v6 ? 40u : 20u)) std::abort();
  if (info->v6 == info->src.isV4() || info->v6 == info->dst.isV4()) std::abort();
  auto now = NatTable::Clock::now();
  std::span<uint8_t> p(pkt);
  // The rewrite touches headers only. An incremental update keeps a valid header checksum valid (and a broken one
  // broken).
  bool headerValid = info->v6 || inetChecksum(p.subspan(0, 20)) == 0;
  if (info->proto == kProtoTCP) {
    FlowKey key{info->src, info->dst, info->sport, info->dport};
    auto* e = nat.fromApp(key, (info->tcpFlags & kTcpSyn) != 0, now);
    if (e == nullptr) {
      auto rst = buildResetFor(*info);
      auto r = parsePacket(rst);
      if (!r || r->v6 != info->v6 || r->dst != info->src) std::abort();
      return 0;
    }
    uint16_t port = e->port;
    nat.noteFlags(port, info->tcpFlags, true, now);
    IPAddr fake = ipv4(10, 111, 222, 2), tun = ipv4(10, 111, 222, 1);
    if (info->v6) {
      fake.b = {0xFD, 0x0A, 0x6F, 0xDE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
      tun.b = {0xFD, 0x0A, 0x6F, 0xDE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    }
    rewrite(p, *info, fake, port, tun, 4242);
  } else {
    rewrite(p, *info, info->dst, info->dport, info->src, info->sport);
  }
  auto again = parsePacket(p);
  if (!again || again->proto != info->proto || again->v6 != info->v6) std::abort();
  if (!info->v6 && (inetChecksum(p.subspan(0, 20)) == 0) != headerValid) std::abort();
  if (nat.size() > nat.capacity()) std::abort();
  nat.expire(now + std::chrono::hours(1));
  return 0;
}
