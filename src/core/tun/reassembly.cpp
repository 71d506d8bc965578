#include "core/tun/reassembly.h"

#include <algorithm>

#include "core/tun/packet.h"

namespace varkel::tun {

namespace {

constexpr std::size_t kMaxData = 65535 - 20;
// Fragments of the adapter's MTU carry 1,376 bytes each: a datagram in more pieces than this was
// cut up on purpose, and its overlap checks would cost the square of its pieces.
constexpr std::size_t kMaxPieces = 256;

uint16_t get16(std::span<const uint8_t> p, std::size_t at) { return uint16_t((p[at] << 8) | p[at + 1]); }

}  // namespace

bool Ipv4Reassembler::isUdpFragment(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20 || pkt[0] != 0x45 || pkt[9] != kProtoUDP) return false;
  uint16_t frag = get16(pkt, 6);
  return (frag & 0x2000) != 0 || (frag & 0x1FFF) != 0;
}

std::optional<std::vector<uint8_t>> Ipv4Reassembler::add(std::span<const uint8_t> pkt, Clock::time_point now) {
  if (!isUdpFragment(pkt)) return std::nullopt;
  const std::size_t total = get16(pkt, 2);
  if (total <= 20 || total > pkt.size()) return std::nullopt;
  const uint16_t frag = get16(pkt, 6);
  const bool more = (frag & 0x2000) != 0;
  const std::size_t off = std::size_t(frag & 0x1FFF) * 8, len = total - 20;
  Key key{(uint32_t(pkt[12]) << 24) | (uint32_t(pkt[13]) << 16) | (uint32_t(pkt[14]) << 8) | pkt[15],
          (uint32_t(pkt[16]) << 24) | (uint32_t(pkt[17]) << 16) | (uint32_t(pkt[18]) << 8) | pkt[19], get16(pkt, 4)};

  auto it = open_.find(key);
  if (it == open_.end()) {
    if (open_.size() >= max_) {
      dropped_++;
      return std::nullopt;
    }
    it = open_.emplace(key, Partial{}).first;
    it->second.started = now;
  }
  Partial& d = it->second;
  auto giveUp = [&] {
    open_.erase(it);
    dropped_++;
    return std::nullopt;
  };
  // Every piece but the last is a multiple of 8 bytes; nothing goes past what IPv4 can carry, or
  // past the end the last piece set.
  if ((more && len % 8 != 0) || off + len > kMaxData || d.have.size() >= kMaxPieces) return giveUp();
  if (d.end && (off + len > *d.end || (!more && off + len != *d.end))) return giveUp();
  for (const auto& [from, to] : d.have) {
    if (off < to && from < off + len) return giveUp();
  }
  if (!more) {
    if (d.data.size() > off + len) return giveUp();  // a piece already past this end
    d.end = off + len;
  }
  if (off == 0) d.header.assign(pkt.begin(), pkt.begin() + 20);
  if (d.data.size() < off + len) d.data.resize(off + len);
  std::copy(pkt.begin() + 20, pkt.begin() + long(total), d.data.begin() + long(off));
  d.have.emplace_back(off, off + len);
  d.received += len;
  if (!d.end || d.received != *d.end || d.header.empty()) return std::nullopt;

  std::vector<uint8_t> whole(20 + *d.end);
  std::copy(d.header.begin(), d.header.end(), whole.begin());
  std::copy(d.data.begin(), d.data.begin() + long(*d.end), whole.begin() + 20);
  whole[2] = uint8_t(whole.size() >> 8);
  whole[3] = uint8_t(whole.size());
  whole[6] = 0;
  whole[7] = 0;
  whole[10] = 0;
  whole[11] = 0;
  uint16_t sum = inetChecksum(std::span<const uint8_t>(whole).subspan(0, 20));
  whole[10] = uint8_t(sum >> 8);
  whole[11] = uint8_t(sum);
  open_.erase(it);
  return whole;
}

void Ipv4Reassembler::expire(Clock::time_point now) {
  for (auto it = open_.begin(); it != open_.end();) {
    if (now - it->second.started >= timeout_) {
      it = open_.erase(it);
      dropped_++;
    } else {
      ++it;
    }
  }
}

}  // namespace varkel::tun
