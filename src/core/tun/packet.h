// IPv4 packets as the TUN adapter hands them over: parsing (untrusted input), address and port
// rewriting with incremental checksum updates, and the few packets we build ourselves (DNS
// answers over UDP, resets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varkel::core::tun {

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

// The parts of one TCP or UDP over IPv4 packet the NAT needs. Offsets index the packet.
struct PacketInfo {
  uint8_t proto = 0;
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  std::size_t length = 0;   // the IP total length; for UDP the end of the UDP length (bytes past it are ignored)
  std::size_t l4 = 0;       // offset of the TCP or UDP header
  std::size_t payload = 0;  // offset of the transport payload
  uint8_t tcpFlags = 0;
  uint32_t seq = 0, ack = 0;  // TCP only
};

// Parses an IPv4 packet carrying TCP or UDP. Returns nothing for anything the NAT does not take:
// other versions, header length under 20 bytes or with options, lengths past the buffer,
// fragments, other protocols, short or inconsistent transport headers.
std::optional<PacketInfo> parseIPv4(std::span<const uint8_t> pkt);

// The Internet checksum (one's complement of the one's complement sum) over data, starting from
// a partial sum.
uint16_t inetChecksum(std::span<const uint8_t> data, uint32_t partial = 0);

// Rewrites the source and destination address and port of a parsed packet in place and updates
// the IP header checksum and the TCP/UDP checksum incrementally (a zero UDP checksum stays zero).
// With partialL4 the transport checksum is still to be completed over the transport header and
// payload (an offloaded packet): its field holds only the pseudo-header sum, not complemented,
// which follows the addresses; the ports are counted when the sum is completed.
void rewrite(std::span<uint8_t> pkt, const PacketInfo& info, uint32_t src, uint16_t sport, uint32_t dst,
             uint16_t dport, bool partialL4 = false);

// The virtio-net header in front of each packet on an adapter opened with one (host byte order).
struct VnetHeader {
  static constexpr uint8_t kNeedsCsum = 1;  // the transport checksum is partial
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;
};
static_assert(sizeof(VnetHeader) == 10);

// A UDP/IPv4 packet with both checksums computed.
std::vector<uint8_t> buildUDP(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                              std::span<const uint8_t> payload);

// The reset that refuses a SYN (RST|ACK from the SYN's destination back to its source).
std::vector<uint8_t> buildResetFor(const PacketInfo& syn);

}  // namespace varkel::core::tun
