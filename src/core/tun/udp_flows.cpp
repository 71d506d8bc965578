#include "core/tun/udp_flows.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <memory>

#include "core/tun/tun_runner.h"
#include "lib/base/log.h"

namespace varkel::tun {

namespace {

using namespace asio::experimental::awaitable_operators;

// The largest payload one UDP datagram can carry over either family.
constexpr std::size_t kMaxDatagram = 65535 - 8;

std::string hostText(const IPAddr& a) {
  std::string t = routeTarget(a, 0);
  // routeTarget gives host:port, IPv6 in brackets; the opener's host is the bare address.
  t.resize(t.rfind(':'));
  if (!t.empty() && t.front() == '[') t = t.substr(1, t.size() - 2);
  return t;
}

}  // namespace

// One flow: its upstream once open, the datagrams waiting for it, and whether it was stopped.
struct UdpFlows::Flow {
  explicit Flow(const asio::any_io_executor& ex) : wake(ex) {}
  FlowKey key;
  std::deque<std::vector<uint8_t>> queue;
  asio::steady_timer wake;  // the sender waits on it; cancelled when the queue gains a datagram or the flow stops
  std::unique_ptr<traffic::UdpUpstream> up;
  bool stopped = false;
};

bool udpFlowDestination(const IPAddr& dst) {
  if (dst.isV4()) {
    const uint32_t a = dst.v4();
    if (a == 0 || a == 0xFFFFFFFF) return false;             // unspecified, limited broadcast
    if ((a >> 28) == 0xE || (a >> 28) == 0xF) return false;  // multicast, reserved
    if ((a >> 24) == 127) return false;                      // loopback never reaches the adapter honestly
    if ((a >> 8) == (kTunIP >> 8)) return false;             // the adapter's own network
    return true;
  }
  if (dst.b[0] == 0xFF) return false;  // multicast
  bool zero = true;
  for (std::size_t i = 0; i < 15; ++i) zero = zero && dst.b[i] == 0;
  if (zero && (dst.b[15] == 0 || dst.b[15] == 1)) return false;  // :: and ::1
  bool own = true;
  for (std::size_t i = 0; i < 8; ++i) own = own && dst.b[i] == kTun6IP.b[i];
  return !own;
}

UdpFlows::UdpFlows(asio::any_io_executor ex, base::TaskScope& parent, traffic::UdpUpstreamOpener open,
                   WritePacket write, CountBytes count, const UdpFlowOptions& opts)
    : ex_(std::move(ex)),
      scope_(parent),
      open_(std::move(open)),
      write_(std::move(write)),
      count_(std::move(count)),
      opts_(opts),
      table_(opts.capacity, opts.idleTimeout) {}

bool UdpFlows::mayLog(Clock::time_point now) {
  if (lastLog_ != Clock::time_point{} && now - lastLog_ < opts_.logInterval) {
    ++unlogged_;
    return false;
  }
  lastLog_ = now;
  return true;
}

void UdpFlows::handle(const PacketInfo& info, std::span<const uint8_t> pkt, Clock::time_point now) {
  if (info.proto != kProtoUDP || info.length > pkt.size()) return;
  FlowKey key{info.src, info.dst, info.sport, info.dport};
  std::span<const uint8_t> payload = pkt.subspan(info.payload, info.length - info.payload);
  std::shared_ptr<Flow> f;
  if (std::shared_ptr<Flow>* slot = table_.find(key)) {
    f = *slot;
    table_.touch(key, now);
  } else {
    if (!udpFlowDestination(info.dst) || info.dport == 0 || info.sport == 0) {
      counters_.droppedDestination++;
      return;
    }
    if (table_.full() || opening_ >= opts_.maxOpening) {
      counters_.droppedFull++;
      if (mayLog(now)) {
        std::string more = unlogged_ > 0 ? fmt::format(" ({} more dropped before)", unlogged_) : "";
        unlogged_ = 0;
        logf("tun: udp relay {}: create endpoint: {}{}", routeTarget(key.dst, key.dport),
             table_.full() ? "UDP flow table full" : "too many UDP flows opening", more);
      }
      return;
    }
    f = std::make_shared<Flow>(ex_);
    f->key = key;
    table_.insert(key, f, now);
    ++opening_;
    if (!scope_.spawn(ex_, runFlow(f))) {
      --opening_;
      table_.erase(key);
      return;
    }
    if (f->stopped) return;  // the opener failed at once
  }
  if (f->queue.size() >= opts_.maxQueued || queuedBytes_ + payload.size() > opts_.maxQueuedBytes) {
    counters_.droppedQueue++;
    return;
  }
  f->queue.emplace_back(payload.begin(), payload.end());
  queuedBytes_ += payload.size();
  f->wake.cancel();
}

void UdpFlows::stop(Flow& f) {
  f.stopped = true;
  for (const auto& d : f.queue) queuedBytes_ -= d.size();
  f.queue.clear();
  f.wake.cancel();
}

void UdpFlows::forget(const std::shared_ptr<Flow>& f) {
  std::shared_ptr<Flow>* slot = table_.find(f->key);
  if (slot != nullptr && *slot == f) table_.erase(f->key);
  stop(*f);
}

void UdpFlows::expire(Clock::time_point now) {
  table_.expire(now, [this](const FlowKey&, std::shared_ptr<Flow>& f) {
    counters_.expired++;
    stop(*f);
  });
}

void UdpFlows::closeAll() {
  table_.forEach([this](const FlowKey&, std::shared_ptr<Flow>& f) { stop(*f); });
  table_.clear();
}

Task<void> UdpFlows::runFlow(std::shared_ptr<Flow> f) {
  auto self = shared_from_this();
  auto up = co_await open_(hostText(f->key.dst), f->key.dport, routeTarget(f->key.dst, f->key.dport));
  --opening_;
  if (!up.ok()) {
    counters_.openFailures++;
    if (mayLog(opts_.clock ? opts_.clock() : Clock::now()))
      logf("tun: udp relay {}: {}", routeTarget(f->key.dst, f->key.dport), up.error().text());
    forget(f);  // the next datagram of the pair tries again
    co_return;
  }
  counters_.flowsOpened++;
  f->up = std::move(*up);
  if (!f->stopped) co_await (sendLoop(f) || receiveLoop(f));
  forget(f);
  co_await f->up->close();
}

Task<void> UdpFlows::sendLoop(std::shared_ptr<Flow> f) {
  for (;;) {
    while (!f->queue.empty() && !f->stopped) {
      std::vector<uint8_t> d = std::move(f->queue.front());
      f->queue.pop_front();
      queuedBytes_ -= d.size();
      if (Error e = co_await f->up->send(d)) co_return;
      counters_.datagramsUp++;
      counters_.bytesUp += d.size();
      if (count_) count_(d.size(), 0);
    }
    if (f->stopped) co_return;
    f->wake.expires_at(Clock::time_point::max());
    co_await f->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Replies are written as they come: an application that does not read loses datagrams in its
// own socket, as UDP does.
Task<void> UdpFlows::receiveLoop(std::shared_ptr<Flow> f) {
  // Not zeroed: only what a datagram fills is ever touched, so an idle flow costs little memory.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
  for (;;) {
    auto r = co_await f->up->receive(std::span<uint8_t>(buf.get(), kMaxDatagram));
    if (!r.ok() || f->stopped) co_return;
    table_.touch(f->key, opts_.clock ? opts_.clock() : Clock::now());
    counters_.datagramsDown++;
    counters_.bytesDown += *r;
    if (count_) count_(0, *r);
    reply(f->key, std::span<const uint8_t>(buf.get(), *r));
  }
}

void UdpFlows::reply(const FlowKey& key, std::span<const uint8_t> payload) {
  if (!key.src.isV4()) {
    if (40 + 8 + payload.size() > opts_.mtu) {
      counters_.droppedOversize++;
      return;
    }
    write_(buildUDP(key.dst, key.dport, key.src, key.sport, payload));
    return;
  }
  auto packets = buildUDPFragments(key.dst.v4(), key.dport, key.src.v4(), key.sport, payload, opts_.mtu, nextId_);
  if (packets.empty()) {
    counters_.droppedOversize++;  // longer than an IPv4 packet carries
    return;
  }
  if (packets.size() > 1) {
    counters_.fragmentedReplies++;
    nextId_ = uint16_t(nextId_ + 1);
  }
  for (const auto& p : packets) write_(p);
}

}  // namespace varkel::tun
