#include "core/tun/nat.h"

#include <algorithm>

#include "core/tun/packet.h"

namespace varkel::tun {

NatTable::NatTable(std::size_t capacity, uint16_t firstPort, std::chrono::seconds linger)
    : capacity_(std::min<std::size_t>(capacity, 65536 - std::size_t(firstPort))),
      firstPort_(firstPort),
      linger_(linger) {}

NatTable::Entry* NatTable::fromApp(const FlowKey& key, bool create, Clock::time_point now) {
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    Entry& e = byPort_.at(it->second);
    e.lastSeen = now;
    return &e;
  }
  if (!create || full()) return nullptr;
  // At most capacity ports are in use, so the walk finds a free one within capacity steps.
  for (std::size_t i = 0; i < capacity_; ++i) {
    uint16_t port = uint16_t(firstPort_ + (next_ + i) % capacity_);
    if (byPort_.count(port) != 0) continue;
    next_ = (next_ + i + 1) % capacity_;
    Entry& e = byPort_[port];
    e.key = key;
    e.port = port;
    e.lastSeen = now;
    byKey_[key] = port;
    return &e;
  }
  return nullptr;
}

NatTable::Entry* NatTable::byPort(uint16_t port) {
  auto it = byPort_.find(port);
  return it == byPort_.end() ? nullptr : &it->second;
}

void NatTable::noteFlags(uint16_t port, uint8_t tcpFlags, bool fromApp, Clock::time_point now) {
  Entry* e = byPort(port);
  if (e == nullptr) return;
  e->lastSeen = now;
  if ((tcpFlags & kTcpRst) != 0) {
    remove(port);
    return;
  }
  if ((tcpFlags & kTcpFin) != 0) {
    (fromApp ? e->finFromApp : e->finFromListener) = true;
    if (e->finFromApp && e->finFromListener && !e->endedAt) e->endedAt = now;
  }
}

void NatTable::flowEnded(uint16_t port, Clock::time_point now) {
  Entry* e = byPort(port);
  if (e != nullptr && !e->endedAt) e->endedAt = now;
}

void NatTable::expire(Clock::time_point now) {
  for (auto it = byPort_.begin(); it != byPort_.end();) {
    const Entry& e = it->second;
    bool dead = e.endedAt ? now - *e.endedAt >= linger_ : (!e.accepted && now - e.lastSeen >= linger_);
    if (dead) {
      byKey_.erase(e.key);
      it = byPort_.erase(it);
    } else {
      ++it;
    }
  }
}

void NatTable::remove(uint16_t port) {
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return;
  byKey_.erase(it->second.key);
  byPort_.erase(it);
}

}  // namespace varkel::tun
