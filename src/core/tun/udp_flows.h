// UDP flows of the TUN packet path other than DNS: each (source, destination) pair of the
// datagrams the adapter hands over gets an upstream of its own from an injected opener (the
// router picks a direct socket or a VMess UDP session through the node); datagrams go up through
// it, and what comes back is built into UDP packets from the destination to the application and
// written into the adapter.
//
// Bounded in every direction a flood could push: the flow table has a fixed capacity (a datagram
// for a new pair while it is full is dropped and logged, at most once per interval), at most
// maxOpening upstreams are being opened at once, and datagrams waiting for their upstream are
// capped per flow and in bytes over all flows. A flow without a datagram either way for the idle
// time-out is closed by expire(). Replies too long for the adapter's MTU are fragmented over
// IPv4; over IPv6 they are dropped and counted (a packet of ours would need a fragment header
// the rest of the path never builds, and applications that send large IPv6 datagrams find the
// path MTU themselves).
//
// Everything runs on one executor: handle, expire and closeAll are called on it, and the flows'
// tasks run there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/traffic/udp_associate.h"
#include "core/tun/nat.h"
#include "core/tun/udp_flow_table.h"
#include "core/tun/packet.h"
#include "lib/base/task_scope.h"

namespace varkel::tun {

struct UdpFlowOptions {
  UdpFlowOptions() {}  // not an aggregate (coroutine arguments)
  // Each open flow holds one receive buffer of 64 KiB, touched only as far as replies fill it: at
  // most capacity of them, plus maxQueuedBytes of waiting datagrams, is what UDP can cost.
  std::size_t capacity = 512;
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
  std::size_t maxOpening = 64;  // upstreams being opened at once; beyond, new flows are dropped
  // Datagrams waiting for one flow's upstream (while it opens or sends slowly), and their bytes
  // over all flows; more are dropped.
  std::size_t maxQueued = 32;
  std::size_t maxQueuedBytes = std::size_t(1) << 20;
  std::size_t mtu = 1400;  // the adapter's, IP header included
  std::chrono::steady_clock::duration logInterval = std::chrono::seconds(10);
  // The time a reply counts as use at (steady_clock::now when unset), the clock handle and
  // expire are given.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// What the flows did, for status and tests.
struct UdpFlowCounters {
  uint64_t flowsOpened = 0;   // upstreams opened
  uint64_t openFailures = 0;  // the opener refused or failed
  uint64_t expired = 0;       // flows closed for being idle
  uint64_t datagramsUp = 0, datagramsDown = 0;
  uint64_t bytesUp = 0, bytesDown = 0;  // UDP payload bytes
  uint64_t droppedFull = 0;             // a new flow while the table was full or too many opened at once
  uint64_t droppedQueue = 0;            // a full queue while the upstream opened or sent
  uint64_t droppedOversize = 0;         // an IPv6 reply too long for the MTU, an IPv4 one too long for IPv4
  uint64_t droppedDestination = 0;      // to an address no flow is made for (multicast, broadcast, the adapter's)
  uint64_t fragmentedReplies = 0;       // IPv4 replies written as fragments
};

class UdpFlows : public std::enable_shared_from_this<UdpFlows> {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes one packet into the adapter.
  using WritePacket = std::function<void(std::span<const uint8_t>)>;
  // Payload bytes that went up (application to destination) and down, as they pass.
  using CountBytes = std::function<void(uint64_t up, uint64_t down)>;

  // Tasks run on ex inside a scope of parent's.
  UdpFlows(asio::any_io_executor ex, base::TaskScope& parent, traffic::UdpUpstreamOpener open, WritePacket write,
           CountBytes count, const UdpFlowOptions& opts = UdpFlowOptions());
  UdpFlows(const UdpFlows&) = delete;
  UdpFlows& operator=(const UdpFlows&) = delete;

  // One UDP datagram from the application: pkt is the packet parseIPv4/parseIPv6 read as info.
  void handle(const PacketInfo& info, std::span<const uint8_t> pkt, Clock::time_point now);
  // Closes the flows idle for the time-out.
  void expire(Clock::time_point now);
  // Closes every flow (UDP switched off, or the path stops); new datagrams make new flows.
  void closeAll();

  std::size_t size() const { return table_.size(); }
  std::size_t opening() const { return opening_; }
  const UdpFlowCounters& counters() const { return counters_; }

  struct Flow;

 private:
  Task<void> runFlow(std::shared_ptr<Flow> f);
  Task<void> sendLoop(std::shared_ptr<Flow> f);
  Task<void> receiveLoop(std::shared_ptr<Flow> f);
  void reply(const FlowKey& key, std::span<const uint8_t> payload);
  void stop(Flow& f);
  void forget(const std::shared_ptr<Flow>& f);
  bool mayLog(Clock::time_point now);

  asio::any_io_executor ex_;
  base::TaskScope scope_;
  traffic::UdpUpstreamOpener open_;
  WritePacket write_;
  CountBytes count_;
  UdpFlowOptions opts_;
  UdpFlowTable<std::shared_ptr<Flow>> table_;
  std::size_t opening_ = 0;
  std::size_t queuedBytes_ = 0;
  uint16_t nextId_ = 1;
  UdpFlowCounters counters_;
  Clock::time_point lastLog_{};
  uint64_t unlogged_ = 0;
};

// Whether datagrams to dst may make a flow: not multicast, broadcast, unspecified or loopback,
// and not on the adapter's own networks (10.111.222.0/24, fd0a:6fde::/64).
bool udpFlowDestination(const IPAddr& dst);

}  // namespace varkel::tun
