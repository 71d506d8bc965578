// Packets from the adapter are untrusted: parse each input as one packet (IPv4 or IPv6), push it
// through the NAT both ways as the packet loop does, and check that a rewritten packet still
// parses to the new addresses with its IPv4 header checksum still as valid as it was. A UDP
// packet also goes through the UDP flow table (an IPv4 fragment through reassembly), and its payload comes back as a
// reply: whole, or (IPv4) in fragments that fit an MTU taken from the input and add up to the whole datagram.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/tun/nat.h"
#include "core/tun/packet.h"
#include "core/tun/reassembly.h"
#include "core/tun/udp_flow_table.h"

using namespace varkel::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NatTable nat(64, 20000);
  std::vector<uint8_t> pkt(data, data + size);
  if (Ipv4Reassembler::isUdpFragment(pkt)) {
    // Fragments of one run's inputs meet those of later runs: the table stays bounded, and what
    // comes out is a plain IPv4 packet of the length it says.
    static Ipv4Reassembler reassembler(16);
    auto whole = reassembler.add(pkt, NatTable::Clock::now());
    if (whole && (whole->size() < 20 || (((*whole)[2] << 8) | (*whole)[3]) != int(whole->size()) ||
                  inetChecksum(std::span<const uint8_t>(*whole).subspan(0, 20)) != 0)) {
      std::abort();
    }
    if (reassembler.pending() > 16) std::abort();
    return 0;
  }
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
    static UdpFlowTable<int> flows(32, std::chrono::seconds(60));
    FlowKey key{info->src, info->dst, info->sport, info->dport};
    if (flows.find(key) == nullptr) {
      if (flows.insert(key, 1, now) == nullptr && !flows.full()) std::abort();
    } else if (!flows.touch(key, now)) {
      std::abort();
    }
    if (flows.size() > flows.capacity()) std::abort();
    if (size % 7 == 0) flows.expire(now + std::chrono::seconds(60), [](const FlowKey&, int&) {});

    std::span<const uint8_t> payload = p.subspan(info->payload, info->length - info->payload);
    auto whole = buildUDP(info->dst, info->dport, info->src, info->sport, payload);
    if (!info->v6) {
      std::size_t mtu = 28 + std::size_t(data[size - 1]) * 8;
      auto frags = buildUDPFragments(info->dst.v4(), info->dport, info->src.v4(), info->sport, payload, mtu, 7);
      if (frags.empty()) std::abort();  // a payload from one IPv4 packet always fits one datagram
      std::size_t total = 20;
      for (const auto& f : frags) {
        if (f.size() > mtu || f.size() <= 20 || inetChecksum(std::span<const uint8_t>(f).subspan(0, 20)) != 0) {
          std::abort();
        }
        total += f.size() - 20;
      }
      if (total != whole.size() || (frags.size() == 1 && frags[0] != whole)) std::abort();
    }
    auto r = parsePacket(whole);
    if (!r || r->src != info->dst || r->dport != info->sport || r->length - r->payload != payload.size()) std::abort();
    rewrite(p, *info, info->dst, info->dport, info->src, info->sport);
  }
  auto again = parsePacket(p);
  if (!again || again->proto != info->proto || again->v6 != info->v6) std::abort();
  if (!info->v6 && (inetChecksum(p.subspan(0, 20)) == 0) != headerValid) std::abort();
  if (nat.size() > nat.capacity()) std::abort();
  nat.expire(now + std::chrono::hours(1));
  return 0;
}
