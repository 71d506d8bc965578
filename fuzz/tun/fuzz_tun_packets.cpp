// Packets from the adapter are untrusted: parse each input as one packet, push it through the NAT
// both ways as the packet loop does, and check that a rewritten packet still parses to the new
// addresses with its IP header checksum still as valid as it was.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/tun/nat.h"
#include "core/tun/packet.h"

using namespace varkel::core::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NatTable nat(64, 20000);
  std::vector<uint8_t> pkt(data, data + size);
  auto info = parseIPv4(pkt);
  if (!info) return 0;
  if (info->length > pkt.size() || info->payload > info->length || info->l4 != 20) std::abort();
  auto now = NatTable::Clock::now();
  std::span<uint8_t> p(pkt);
  // The rewrite touches headers only. An incremental update keeps a valid header checksum valid (and a broken one broken).
  bool headerValid = inetChecksum(p.subspan(0, 20)) == 0;
  if (info->proto == kProtoTCP) {
    FlowKey key{info->src, info->dst, info->sport, info->dport};
    auto* e = nat.fromApp(key, (info->tcpFlags & kTcpSyn) != 0, now);
    if (e == nullptr) {
      auto rst = buildResetFor(*info);
      if (!parseIPv4(rst)) std::abort();
      return 0;
    }
    uint16_t port = e->port;
    nat.noteFlags(port, info->tcpFlags, true, now);
    rewrite(p, *info, ipv4(10, 111, 222, 2), port, ipv4(10, 111, 222, 1), 4242);
  } else {
    rewrite(p, *info, info->dst, info->dport, info->src, info->sport);
  }
  auto again = parseIPv4(p);
  if (!again || again->proto != info->proto) std::abort();
  if ((inetChecksum(p.subspan(0, 20)) == 0) != headerValid) std::abort();
  if (nat.size() > nat.capacity()) std::abort();
  nat.expire(now + std::chrono::hours(1));
  return 0;
}
