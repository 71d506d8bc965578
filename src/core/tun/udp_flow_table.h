// The table of the TUN packet path's UDP flows (udp_flows.h), on its own so that it is usable
// without the flows' executor and upstreams.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <list>
#include <unordered_map>

#include "core/tun/nat.h"

namespace varkel::tun {

// Values by flow, bounded, in the order they were last used: finding a flow for a datagram,
// making room checks and expiry are all constant time per flow touched.
template <class V>
class UdpFlowTable {
 public:
  using Clock = std::chrono::steady_clock;

  UdpFlowTable(std::size_t capacity, Clock::duration idle) : capacity_(capacity), idle_(idle) {}

  // The value of key, or null.
  V* find(const FlowKey& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->value;
  }
  // Marks key as used at now (a datagram either way); false when it is not in the table.
  bool touch(const FlowKey& key, Clock::time_point now) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    it->second->lastUsed = now;
    order_.splice(order_.end(), order_, it->second);
    return true;
  }
  // Adds key (which must not be in the table); null when the table is full.
  V* insert(const FlowKey& key, V value, Clock::time_point now) {
    if (full()) return nullptr;
    order_.push_back(Node{key, now, std::move(value)});
    index_[key] = std::prev(order_.end());
    return &order_.back().value;
  }
  void erase(const FlowKey& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }
  // Removes the entries unused for the idle time or longer, least recently used first, handing
  // each to gone(key, value).
  template <class F>
  void expire(Clock::time_point now, F&& gone) {
    while (!order_.empty() && now - order_.front().lastUsed >= idle_) {
      Node n = std::move(order_.front());
      index_.erase(n.key);
      order_.pop_front();
      gone(n.key, n.value);
    }
  }
  // Every entry, least recently used first.
  template <class F>
  void forEach(F&& f) {
    for (auto& n : order_) f(n.key, n.value);
  }
  void clear() {
    index_.clear();
    order_.clear();
  }

  std::size_t size() const { return index_.size(); }
  bool full() const { return index_.size() >= capacity_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Node {
    FlowKey key;
    Clock::time_point lastUsed;
    V value;
  };
  std::size_t capacity_;
  Clock::duration idle_;
  std::list<Node> order_;
  std::unordered_map<FlowKey, typename std::list<Node>::iterator, FlowKeyHash> index_;
};

}  // namespace varkel::tun
