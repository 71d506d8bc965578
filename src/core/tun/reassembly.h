// Reassembly of IPv4 UDP datagrams an application sent in fragments: the adapter's MTU is the
// link MTU its kernel sees, so a datagram longer than that reaches the adapter as fragments.
//
// Untrusted input, so everything is bounded: at most maxDatagrams are being put together at once
// (a fragment of a new datagram while that many are open is dropped), each at most the 65,535
// bytes an IPv4 packet can be, and one that is not complete within the time-out is dropped.
// Fragments that overlap one another, or that go past the end the last fragment set, drop the
// whole datagram (overlaps are how filters are fooled; no sender of ours makes them).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace varkel::tun {

class Ipv4Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ipv4Reassembler(std::size_t maxDatagrams = 64, Clock::duration timeout = std::chrono::seconds(5))
      : max_(maxDatagrams), timeout_(timeout) {}

  // Whether pkt is an IPv4 fragment (MF set or an offset) of a UDP datagram with a plain 20-byte
  // header: what add takes.
  static bool isUdpFragment(std::span<const uint8_t> pkt);

  // Takes one such fragment. Returns the whole packet once its last piece is in (a plain IPv4
  // packet with its header checksum recomputed, which parseIPv4 reads), nothing until then or
  // when the fragment is refused.
  std::optional<std::vector<uint8_t>> add(std::span<const uint8_t> pkt, Clock::time_point now);
  // Drops datagrams older than the time-out.
  void expire(Clock::time_point now);

  std::size_t pending() const { return open_.size(); }
  uint64_t dropped() const { return dropped_; }  // datagrams given up (timed out, malformed, no room)

 private:
  struct Key {
    uint32_t src = 0, dst = 0;
    uint16_t id = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::size_t((uint64_t(k.src) * 0x9E3779B97F4A7C15ULL) ^ (uint64_t(k.dst) << 16) ^ k.id);
    }
  };
  struct Partial {
    Clock::time_point started;
    std::vector<uint8_t> header;                            // the first fragment's IP header
    std::vector<uint8_t> data;                              // the transport bytes, as far as they are known
    std::vector<std::pair<std::size_t, std::size_t>> have;  // [from, to) pieces, in arrival order
    std::size_t received = 0;
    std::optional<std::size_t> end;  // set by the last fragment
  };

  std::size_t max_;
  Clock::duration timeout_;
  std::unordered_map<Key, Partial, KeyHash> open_;
  uint64_t dropped_ = 0;
};

}  // namespace varkel::tun
