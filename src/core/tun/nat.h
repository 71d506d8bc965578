// The NAT table of the TUN packet path, for IPv4 and IPv6 alike. A TCP flow the application opens (source S:sp to
// destination D:dp) is given a port N on the adapter's fake source address; its packets are
// rewritten to FAKE:N -> listener and the listener's replies back to D:dp -> S:sp. The listener
// learns D:dp from the entry of the peer port it accepted.
//
// Bounded: a full table refuses new flows. An entry lives until its flow ends (both FINs seen,
// or the relay closed it) plus a linger time, is removed at once on a reset, and an entry whose
// handshake never completed is dropped after the same linger time without packets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "core/tun/packet.h"

namespace varkel::tun {

// One flow of either family (both addresses of one family, see IPAddr).
struct FlowKey {
  IPAddr src, dst;
  uint16_t sport = 0, dport = 0;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const {
    // FNV-1a over the addresses' distinct bytes and the ports; IPv4 keys differ only in the last
    // four bytes of each address.
    uint64_t h = 0xCBF29CE484222325ULL;
    auto mix = [&h](uint8_t byte) { h = (h ^ byte) * 0x100000001B3ULL; };
    const std::size_t from = k.src.isV4() ? 12 : 0;
    for (std::size_t i = from; i < 16; ++i) mix(k.src.b[i]);
    for (std::size_t i = from; i < 16; ++i) mix(k.dst.b[i]);
    mix(uint8_t(k.sport >> 8));
    mix(uint8_t(k.sport));
    mix(uint8_t(k.dport >> 8));
    mix(uint8_t(k.dport));
    return std::size_t(h);
  }
};

class NatTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    FlowKey key;
    uint16_t port = 0;      // the fake source port
    bool accepted = false;  // the listener accepted the flow
    bool finFromApp = false, finFromListener = false;
    std::optional<Clock::time_point> endedAt;
    Clock::time_point lastSeen;
  };

  // Ports [firstPort, firstPort + capacity) are handed out in turn, so a port is reused only after
  // every other one was: the kernel's socket of a finished flow on that port is long gone by then.
  NatTable(std::size_t capacity, uint16_t firstPort, std::chrono::seconds linger = std::chrono::seconds(60));

  // The entry of an application flow; with create set (a SYN), a new one when there is none.
  // Nothing when there is none and none can be made (not a SYN, or the table is full; full()
  // tells which).
  Entry* fromApp(const FlowKey& key, bool create, Clock::time_point now);
  // The entry that owns a fake source port.
  Entry* byPort(uint16_t port);

  // Flags seen on a packet of the flow in either direction. A reset removes the entry.
  void noteFlags(uint16_t port, uint8_t tcpFlags, bool fromApp, Clock::time_point now);
  // The relay of the flow is over: the entry stays for the linger time.
  void flowEnded(uint16_t port, Clock::time_point now);
  // Removes entries past their time.
  void expire(Clock::time_point now);

  std::size_t size() const { return byPort_.size(); }
  bool full() const { return byPort_.size() >= capacity_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void remove(uint16_t port);

  std::size_t capacity_;
  uint16_t firstPort_;
  std::chrono::seconds linger_;
  std::size_t next_ = 0;
  std::unordered_map<FlowKey, uint16_t, FlowKeyHash> byKey_;
  std::unordered_map<uint16_t, Entry> byPort_;
};

}  // namespace varkel::tun
