// The TUN runner: one live adapter with the packet path behind it.
//
// No user-space TCP/IP stack: packets read from the adapter are NATed onto the kernel's own TCP.
// A SYN to any destination gets a NAT entry; the packet is rewritten to come from a fake address
// of the adapter's subnet and to go to our listener on the adapter's address, and written back
// into the adapter, so the kernel accepts the connection for us. The listener's replies are
// rewritten back to look like the destination's. Each accepted flow goes, as the accepted socket
// itself, to the router the local proxies use (serveInbound), with its destination address as the
// target, so routing, counting and the relay (splice included) are the proxies' own. UDP to port
// 53 is answered by the resolver, which asks through the local SOCKS5 proxy; TCP to port 53 of the
// adapter's DNS address too. Other UDP is dropped, unless UDP is switched on: then each
// (source, destination) pair is a flow of its own through an upstream from the injected opener
// (udp_flows.h), its replies built into packets and written back into the adapter.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#ifndef _WIN32
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dns/resolver.h"
#include "core/tun/nat.h"
#include "core/tun/packet.h"
#include "core/tun/reassembly.h"
#include "core/tun/udp_flows.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/sync.h"
#include "lib/base/task_scope.h"
#include "platform/tun.h"

namespace varkel::tun {

using dns::Bytes;

inline constexpr uint32_t kTunIP = ipv4(10, 111, 222, 1);
inline constexpr uint32_t kTunDNSIP = ipv4(10, 111, 222, 53);
// The source address the NAT gives captured flows on their way to the listener.
inline constexpr uint32_t kFakeIP = ipv4(10, 111, 222, 2);

// The adapter's unique-local IPv6 network, fd0a:6fde::/64 (10.111.222 in its first words): the
// listener's address and the NAT's fake source, as for IPv4.
constexpr IPAddr tunV6(uint8_t last) {
  IPAddr a;
  a.b = {0xFD, 0x0A, 0x6F, 0xDE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  return a;
}
inline constexpr IPAddr kTun6IP = tunV6(1);
inline constexpr IPAddr kFake6IP = tunV6(2);

// Runs a captured flow through the router to the end of its life and closes it. Returns the
// route's error when the flow was refused, nil otherwise.
using FlowRouter = std::function<Task<Error>(ConnPtr flow, std::string target)>;

// The target routing sees for a captured flow: the destination as a SOCKS5 CONNECT by address
// names it (dotted IPv4, RFC 5952 IPv6 in brackets) and its port, so a flow is routed as the same
// connection made through the proxy would be.
std::string routeTarget(const IPAddr& dst, uint16_t port);

struct TunOptions {
  TunOptions() {}
  std::size_t natCapacity = 16384;
  uint16_t natFirstPort = 10000;
  std::chrono::seconds natLinger{60};
  std::size_t dnsInFlight = 256;  // resolver exchanges at once; beyond, SERVFAIL
  // AAAA questions get an empty answer, so that names lead applications to IPv4, which every
  // tunnel path carries. IPv6 is captured all the same (literal addresses, an application's own
  // resolver), but not every node or exit reaches IPv6, and a captured flow is accepted before
  // its upstream exists, so an application would not fall back to IPv4 by itself.
  bool emptyAAAA = true;
  // UDP other than DNS: carried when udp is set and udpOpener is given (it opens each flow's
  // upstream; the router's choice of path), dropped otherwise. udpCount hears the payload bytes
  // as they pass, up and down. udpFlows bounds the flows (its mtu is the adapter's).
  bool udp = false;
  traffic::UdpUpstreamOpener udpOpener;
  UdpFlows::CountBytes udpCount;
  UdpFlowOptions udpFlows;
  // Where activation records what it changes outside the adapter until it is undone ("" for no
  // record).
  std::string recordPath;
  // The owner's scope: the runner's tasks (packet and accept loops, flows, DNS answers) run in a
  // scope inside it. Unset: a scope of the runner's own.
  std::shared_ptr<TaskScope> scope;
};

class TunRunner : public std::enable_shared_from_this<TunRunner> {
 public:
  // startTun2Socks: creates the adapter, sets its address, starts the packet path and activates
  // the routes. Errors: the device's, "configure adapter: %s: %w", "configure adapter routes: %w".
  // Each captured TCP flow goes to route with routeTarget of its destination; the resolver
  // reaches the local SOCKS5 proxy at socksAddr.
  static Task<Result<std::shared_ptr<TunRunner>>> Start(asio::any_io_executor net, asio::thread_pool& pool,
                                                        std::string socksAddr, FlowRouter route,
                                                        std::string dnsUpstream, std::string physIface,
                                                        TunOptions opts = TunOptions());
  ~TunRunner();

  const std::string& name() const { return name_; }
  bool active() const { return active_; }
  const std::string& dnsUpstream() const { return resolver_->upstream(); }

  // Routes and DNS server on (once); "%s: %w" with the command output on failure.
  Task<Error> Activate();
  // Routes and DNS server off; the adapter and the packet path stay.
  Task<void> Deactivate();
  // Everything off, the adapter removed. Once.
  Task<void> Stop();

  std::size_t natSize() const { return nat_.size(); }

  // Switches UDP flows on or off (off closes every flow at once); without an opener UDP stays
  // off. Any thread; takes effect on the runner's executor.
  void setUdp(bool on);
  // Ends every UDP flow now (the routing settings, the node or the connection changed, as the
  // connection table cuts TCP flows then); later datagrams get new upstreams from the opener.
  // Any thread.
  void closeUdpFlows();
  // What the UDP flows did so far. On the runner's executor.
  UdpFlowCounters udpCounters() const { return udp_ ? udp_->counters() : UdpFlowCounters(); }
  std::size_t udpFlowCount() const { return udp_ ? udp_->size() : 0; }

 private:
  TunRunner(const asio::any_io_executor& net, asio::thread_pool& pool, const platform::TunDevice& dev,
            std::string socksAddr, FlowRouter route, const std::string& dnsUpstream, std::string physIface,
            const TunOptions& opts);

  Error listen(asio::ip::tcp::acceptor& acceptor, const asio::ip::address& ip, uint16_t& port);
  Task<void> inboundLoop();
  Task<void> acceptLoop(asio::ip::tcp::acceptor& acceptor);
  Task<void> expireLoop();
  // frame: the device header (header_ bytes) and the packet behind it.
  void handlePacket(std::span<uint8_t> frame);
  // A UDP datagram from the application (pkt as info reads it): DNS to the resolver, the rest to
  // the flows while UDP is on.
  void handleUDP(const PacketInfo& info, std::span<const uint8_t> pkt, NatTable::Clock::time_point now);
  // A packet of ours: goes out behind a plain header (no offload).
  void writePacket(std::span<const uint8_t> pkt);
  // A frame as read, rewritten in place: its header goes back with it.
  void writeFrame(std::span<const uint8_t> frame);
  // A rewritten TCP frame on its way back: appended to the pending frame, kept as the pending
  // frame, or written (after the pending one, when it belongs to the same flow).
  void emitTCP(std::span<uint8_t> frame);
  void flushPending();
  Task<void> relayFlow(std::shared_ptr<asio::ip::tcp::socket> sock, FlowKey key, uint16_t port);
  Task<void> serveDNSOverTCP(std::shared_ptr<asio::ip::tcp::socket> sock);
  Task<void> answerUDP(FlowKey key, Bytes query);
  Task<std::optional<Bytes>> answer(Bytes query);

  asio::any_io_executor net_;
  asio::thread_pool& pool_;
  std::string name_;
  int fd_ = -1;
  std::size_t header_ = 0;
  // Frames are read into rd_. A frame that later segments of its flow may join waits in gro_
  // (the two buffers trade places, nothing is copied) until the device is drained for now.
  std::vector<uint8_t> rd_, gro_;
  std::size_t groLen_ = 0;
#ifdef _WIN32
  int dev_ = -1;  // no descriptor-backed device on Windows (tun_runner_windows.cpp)
#else
  asio::posix::stream_descriptor dev_;
#endif
  // The listeners of captured flows: IPv4, and IPv6 where the adapter has its IPv6 address (the
  // IPv6 port stays 0 otherwise).
  asio::ip::tcp::acceptor acceptor_, acceptor6_;
  asio::steady_timer expireTimer_;
  uint16_t listenPort_ = 0, listenPort6_ = 0;
  bool v6_ = false;
  std::string socksAddr_, physIface_;
  FlowRouter route_;
  TunOptions opts_;
  std::shared_ptr<dns::DnsResolver> resolver_;
  NatTable nat_;
  std::shared_ptr<UdpFlows> udp_;  // made at start when there is an opener
  bool udpOn_ = false;
  Ipv4Reassembler reasm_;  // datagrams longer than the MTU, while UDP is on
  std::size_t dnsBusy_ = 0;
  bool dead_ = false;
  // The runner's tasks; Stop cancels those still running.
  std::unique_ptr<TaskScope> tasks_;

  AsyncMutex dmu_, amu_;
  bool active_ = false;
  platform::TunActivation activation_;
};

}  // namespace varkel::tun
