// IP packets as the TUN adapter hands them over, IPv4 and IPv6: parsing (untrusted input),
// address and port rewriting with incremental checksum updates, and the few packets we build
// ourselves (DNS answers over UDP, resets).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varkel::tun {

inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// Addresses are kept in host byte order (10.111.222.1 is 0x0A6FDE01).
constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

// An IPv4 or IPv6 address in network byte order. IPv4 is held IPv4-mapped (::ffff:a.b.c.d), so
// one key type serves both families; an IPv6 packet that carries a mapped address is refused by
// the parser, so the two never meet.
struct IPAddr {
  std::array<uint8_t, 16> b{};
  constexpr IPAddr() = default;
  constexpr IPAddr(uint32_t v4)  // NOLINT: IPv4 addresses convert on purpose
      : b{0,          0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, uint8_t(v4 >> 24), uint8_t(v4 >> 16), uint8_t(v4 >> 8),
          uint8_t(v4)} {}
  static IPAddr v6(const uint8_t* bytes) {
    IPAddr a;
    for (std::size_t i = 0; i < 16; ++i) a.b[i] = bytes[i];
    return a;
  }
  constexpr bool isV4() const {
    for (std::size_t i = 0; i < 10; ++i) {
      if (b[i] != 0) return false;
    }
    return b[10] == 0xFF && b[11] == 0xFF;
  }
  constexpr uint32_t v4() const {
    return (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
  }
  bool operator==(const IPAddr&) const = default;
};

// The parts of one TCP or UDP packet the NAT needs. Offsets index the packet.
struct PacketInfo {
  bool v6 = false;
  uint8_t proto = 0;
  IPAddr src, dst;
  uint16_t sport = 0, dport = 0;
  std::size_t length = 0;   // the IP packet's length; for UDP the end of the UDP length (bytes past it are ignored)
  std::size_t l4 = 0;       // offset of the TCP or UDP header: 20 (IPv4) or 40 (IPv6)
  std::size_t payload = 0;  // offset of the transport payload
  uint8_t tcpFlags = 0;
  uint32_t seq = 0, ack = 0;  // TCP only
};

// Parses an IPv4 packet carrying TCP or UDP. Returns nothing for anything the NAT does not take:
// other versions, header length under 20 bytes or with options, lengths past the buffer,
// fragments, other protocols, short or inconsistent transport headers.
std::optional<PacketInfo> parseIPv4(std::span<const uint8_t> pkt);

// Parses an IPv6 packet carrying TCP or UDP right behind the fixed header. Refused as well:
// extension headers (fragments among them), a zero payload length (jumbograms), and IPv4-mapped
// addresses.
std::optional<PacketInfo> parseIPv6(std::span<const uint8_t> pkt);

// Either of the two, by the version in the first byte.
std::optional<PacketInfo> parsePacket(std::span<const uint8_t> pkt);

// The Internet checksum (one's complement of the one's complement sum) over data, starting from
// a partial sum.
uint16_t inetChecksum(std::span<const uint8_t> data, uint32_t partial = 0);

// Rewrites the source and destination address and port of a parsed packet in place and updates
// the IP header checksum (IPv4) and the TCP/UDP checksum incrementally (a zero UDP checksum over
// IPv4 stays zero). The new addresses are of the packet's own family.
// With partialL4 the transport checksum is still to be completed over the transport header and
// payload (an offloaded packet): its field holds only the pseudo-header sum, not complemented,
// which follows the addresses; the ports are counted when the sum is completed.
void rewrite(std::span<uint8_t> pkt, const PacketInfo& info, const IPAddr& src, uint16_t sport, const IPAddr& dst,
             uint16_t dport, bool partialL4 = false);

// The sum of the TCP/UDP pseudo-header (addresses of either family, protocol, transport length),
// folded to 16 bits and not complemented: what an offloaded packet's checksum field holds.
uint16_t pseudoHeaderSum(const IPAddr& src, const IPAddr& dst, uint8_t proto, std::size_t l4Length);

// The virtio-net header in front of each packet on an adapter opened with one (host byte order).
struct VnetHeader {
  static constexpr uint8_t kNeedsCsum = 1;  // the transport checksum is partial
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;
};
static_assert(sizeof(VnetHeader) == 10);

// A UDP packet with its checksums computed, over IPv4 or IPv6 as the addresses are.
std::vector<uint8_t> buildUDP(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport,
                              std::span<const uint8_t> payload);

// A UDP datagram over IPv4 as packets of at most mtu bytes each (IP header included): one packet
// (with DF, as buildUDP makes it) when it fits, otherwise fragments of the one packet without DF,
// identified by id, whose UDP checksum covers the whole datagram. Nothing when the datagram is
// longer than an IPv4 packet can carry or mtu leaves no room for 8 bytes of data.
std::vector<std::vector<uint8_t>> buildUDPFragments(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                                    std::span<const uint8_t> payload, std::size_t mtu, uint16_t id);

// The reset that refuses a SYN (RST|ACK from the SYN's destination back to its source).
std::vector<uint8_t> buildResetFor(const PacketInfo& syn);

}  // namespace varkel::tun
