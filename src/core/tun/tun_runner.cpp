#include "core/tun/tun_runner.h"

// The packet loop reads and writes the device's descriptor; Windows has its own form of the
// entry points in tun_runner_windows.cpp.
#ifndef _WIN32

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "core/traffic/socks5.h"
#include "core/tun/coalesce.h"
#include "lib/base/log.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"

namespace varkel::tun {

namespace {

asio::ip::address toAddress(const IPAddr& a) {
  if (a.isV4()) return asio::ip::address_v4(a.v4());
  asio::ip::address_v6::bytes_type b;
  std::copy(a.b.begin(), a.b.end(), b.begin());
  return asio::ip::address_v6(b);
}
std::string ipText(const IPAddr& ip) { return toAddress(ip).to_string(); }
std::string fullDst(const FlowKey& k) {
  std::string host = ipText(k.dst);
  if (!k.dst.isV4()) host = "[" + host + "]";
  return host + ":" + std::to_string(k.dport);
}

std::string trimmed(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

// The largest UDP payload that fits the adapter's MTU behind an IPv4 or IPv6 header.
constexpr std::size_t kMaxUDPPayload = std::size_t(platform::kTunMTU) - 28;
constexpr std::size_t kMaxUDPPayload6 = std::size_t(platform::kTunMTU) - 48;
constexpr uint16_t kAAAA = 28;
constexpr uint8_t kServFail = 2;
constexpr auto kDNSOverTCPIdle = std::chrono::seconds(15);
// An offloaded segment of up to 64 KiB behind its header.
constexpr std::size_t kFrameBuffer = 65536 + 64;

// The TCP hop from the application to our listener through the adapter has no link to probe: a
// pacing congestion control (BBR, a common system default) spreads each flow out with timers for
// nothing, which costs CPU per byte and throughput. Cubic does not pace. Where it is not
// available the system's stays.
void localHop(int fd) {
  static const char kCC[] = "cubic";
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kCC, socklen_t(sizeof kCC - 1));
}

}  // namespace

std::string routeTarget(const IPAddr& dst, uint16_t port) {
  std::span<const uint8_t, 16> b(dst.b);
  return joinHostPort(dst.isV4() ? traffic::socks5::ipv4Text(b.subspan<12, 4>()) : traffic::socks5::ipv6Text(b), port);
}

TunRunner::TunRunner(const asio::any_io_executor& net, asio::thread_pool& pool, const platform::TunDevice& dev,
                     std::string socksAddr, FlowRouter route, const std::string& dnsUpstream, std::string physIface,
                     const TunOptions& opts)
    : net_(net),
      pool_(pool),
      name_(dev.name),
      fd_(dev.fd),
      header_(dev.header),
      rd_(kFrameBuffer),
      gro_(kFrameBuffer),
      dev_(net, dev.fd),
      acceptor_(net),
      acceptor6_(net),
      expireTimer_(net),
      socksAddr_(std::move(socksAddr)),
      physIface_(std::move(physIface)),
      route_(std::move(route)),
      opts_(opts),
      resolver_(std::make_shared<dns::DnsResolver>(socksAddr_, dnsUpstream)),
      nat_(opts.natCapacity, opts.natFirstPort, opts.natLinger) {}

TunRunner::~TunRunner() {
  boost::system::error_code ec;
  dev_.close(ec);
}

Task<Result<std::shared_ptr<TunRunner>>> TunRunner::Start(asio::any_io_executor net, asio::thread_pool& pool,
                                                          std::string socksAddr, FlowRouter route,
                                                          std::string dnsUpstream, std::string physIface,
                                                          TunOptions opts) {
  auto dev = co_await runBlocking(pool, [] { return platform::createTunDevice(); });
  if (!dev.ok()) co_return dev.error();
  std::shared_ptr<TunRunner> r(
      new TunRunner(net, pool, *dev, std::move(socksAddr), std::move(route), dnsUpstream, std::move(physIface), opts));
  r->tasks_ = r->opts_.scope ? std::make_unique<TaskScope>(*r->opts_.scope) : std::make_unique<TaskScope>();

  // runBlocking's frame destroys its function object twice under GCC 12: capture pointers only.
  const std::string* name = &r->name_;
  auto setup = co_await runBlocking(pool, [name]() -> std::tuple<Error, std::string, std::string> {
    std::string out, v6;
    Error e = platform::setupTunAddress(*name, out, v6);
    return {e, out, v6};
  });
  if (std::get<0>(setup)) {
    co_await r->Stop();
    co_return Error(fmt::format("configure adapter: {}: {}", trimmed(std::get<1>(setup)), std::get<0>(setup).text()));
  }
  if (Error e = r->listen(r->acceptor_, asio::ip::address_v4(kTunIP), r->listenPort_)) {
    co_await r->Stop();
    co_return e;
  }
  const std::string& v6Failure = std::get<2>(setup);
  if (v6Failure.empty()) {
    if (Error e = r->listen(r->acceptor6_, toAddress(kTun6IP), r->listenPort6_)) {
      logf("tun: IPv6 is not captured: {}", e.text());
    } else {
      r->v6_ = true;
    }
  } else {
    logf("tun: IPv6 is not captured: {}", trimmed(v6Failure));
  }
  if (r->opts_.udpOpener) {
    std::weak_ptr<TunRunner> weak = r;
    UdpFlowOptions fo = r->opts_.udpFlows;
    fo.mtu = std::size_t(platform::kTunMTU);
    r->udp_ = std::make_shared<UdpFlows>(
        net, *r->tasks_, r->opts_.udpOpener,
        [weak](std::span<const uint8_t> pkt) {
          if (auto self = weak.lock()) self->writePacket(pkt);
        },
        r->opts_.udpCount, fo);
    r->udpOn_ = r->opts_.udp;
  }
  // Each loop holds the runner while it runs.
  r->tasks_->spawn(net, r->inboundLoop());
  r->tasks_->spawn(net, r->acceptLoop(r->acceptor_));
  if (r->v6_) r->tasks_->spawn(net, r->acceptLoop(r->acceptor6_));
  r->tasks_->spawn(net, r->expireLoop());
  if (Error e = co_await r->Activate()) {
    co_await r->Stop();
    co_return wrap("configure adapter routes: ", e);
  }
  co_return r;
}

Error TunRunner::listen(asio::ip::tcp::acceptor& acceptor, const asio::ip::address& ip, uint16_t& port) {
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(ip, 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ip.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) {
    // Only packets from the adapter reach this listener.
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name_.c_str(), socklen_t(name_.size())) !=
        0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
  }
  if (!ec) localHop(acceptor.native_handle());
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return Error("netstack listen: " + errorFrom(ec).text());
  }
  port = acceptor.local_endpoint().port();
  return Error();
}

// ---- routes --------------------------------------------------------------------------------------

Task<Error> TunRunner::Activate() {
  auto held = co_await amu_.lock();
  if (active_) co_return Error();
  const TunRunner* self = this;
  auto r = co_await runBlocking(pool_, [self]() -> std::tuple<Error, std::string, platform::TunActivation> {
    platform::TunActivation done;
    std::string out;
    Error e = platform::activateTunRoutes(self->name_, self->physIface_, self->v6_, self->opts_.recordPath, done, out);
    return {e, out, done};
  });
  if (std::get<0>(r)) co_return Error(fmt::format("{}: {}", trimmed(std::get<1>(r)), std::get<0>(r).text()));
  activation_ = std::get<2>(r);
  active_ = true;
  co_return Error();
}

Task<void> TunRunner::Deactivate() {
  auto held = co_await amu_.lock();
  if (!active_) co_return;
  const TunRunner* self = this;
  co_await runBlocking(pool_, [self] { platform::deactivateTunRoutes(self->name_, self->activation_); });
  active_ = false;
}

Task<void> TunRunner::Stop() {
  auto held = co_await dmu_.lock();
  if (dead_) co_return;
  dead_ = true;
  co_await Deactivate();
  boost::system::error_code ec;
  acceptor_.close(ec);
  acceptor6_.close(ec);
  expireTimer_.cancel();
  if (udp_) udp_->closeAll();
  dev_.close(ec);    // removes the adapter
  tasks_->cancel();  // the flows and DNS answers still out
  logf("tun: system VPN mode stopped");
}

// ---- packets -------------------------------------------------------------------------------------

Task<void> TunRunner::inboundLoop() {
  auto self = shared_from_this();
  while (!dead_) {
    boost::system::error_code ec;
    co_await dev_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || dead_) break;
    // Drain what the device holds: one wake-up for a burst of packets. A frame kept for
    // coalescing never waits past the burst.
    for (int i = 0; i < 256 && !dead_; ++i) {
      ssize_t n = ::read(dev_.native_handle(), rd_.data(), rd_.size());
      if (n <= 0) break;
      handlePacket(std::span<uint8_t>(rd_.data(), std::size_t(n)));  // header and packet
    }
    flushPending();
  }
}

void TunRunner::emitTCP(std::span<uint8_t> frame) {
  if (header_ != sizeof(VnetHeader)) {  // frames without the offload header are never merged
    writeFrame(frame);
    return;
  }
  if (groLen_ > 0) {
    if (coalesceAppend(gro_, groLen_, frame)) return;
    // Within a flow the order stays; other flows (the acknowledgements going the other way
    // among them) pass the pending frame.
    if (sameFlow(std::span<const uint8_t>(gro_.data(), groLen_), frame) || coalesceStart(frame)) flushPending();
  }
  if (groLen_ == 0 && frame.data() == rd_.data() && coalesceStart(frame)) {
    std::swap(rd_, gro_);
    groLen_ = frame.size();
    return;
  }
  writeFrame(frame);
}

void TunRunner::flushPending() {
  if (groLen_ == 0) return;
  writeFrame(std::span<const uint8_t>(gro_.data(), groLen_));
  groLen_ = 0;
}

void TunRunner::writeFrame(std::span<const uint8_t> frame) {
  if (dead_ || !dev_.is_open()) return;
  // A full device queue drops the packet, as a full link would; TCP sends it again.
  (void)::write(dev_.native_handle(), frame.data(), frame.size());
}

void TunRunner::writePacket(std::span<const uint8_t> pkt) {
  if (dead_ || !dev_.is_open()) return;
  static const uint8_t kPlain[16] = {};  // flags 0, no segmentation
  iovec iov[2] = {{const_cast<uint8_t*>(kPlain), header_}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
  (void)::writev(dev_.native_handle(), iov, 2);
}

void TunRunner::handlePacket(std::span<uint8_t> frame) {
  if (frame.size() < header_) return;
  VnetHeader vh;
  if (header_ >= sizeof(VnetHeader)) std::memcpy(&vh, frame.data(), sizeof(VnetHeader));
  const bool partial = (vh.flags & VnetHeader::kNeedsCsum) != 0;
  std::span<uint8_t> pkt = frame.subspan(header_);
  auto now = NatTable::Clock::now();
  if (udpOn_ && Ipv4Reassembler::isUdpFragment(pkt)) {
    if (auto datagram = reasm_.add(pkt, now)) {
      if (auto whole = parseIPv4(*datagram)) handleUDP(*whole, *datagram, now);
    }
    return;
  }
  auto info = parsePacket(pkt);
  if (!info) return;
  // The header's offsets count from the packet's start; the packet keeps its length.
  std::span<uint8_t> whole = frame.subspan(0, header_ + info->length);
  if (info->proto == kProtoUDP) {
    handleUDP(*info, pkt, now);
    return;
  }
  if (info->v6 && !v6_) return;
  const IPAddr tunIP = info->v6 ? kTun6IP : IPAddr(kTunIP);
  const IPAddr fakeIP = info->v6 ? kFake6IP : IPAddr(kFakeIP);
  const uint16_t listenPort = info->v6 ? listenPort6_ : listenPort_;
  auto p = pkt.subspan(0, info->length);
  if (info->src == tunIP && info->sport == listenPort && info->dst == fakeIP) {
    // The listener's side of a flow: back to what the application expects.
    NatTable::Entry* e = nat_.byPort(info->dport);
    if (e == nullptr || e->key.dst.isV4() == info->v6) return;
    FlowKey k = e->key;
    nat_.noteFlags(info->dport, info->tcpFlags, false, now);
    rewrite(p, *info, k.dst, k.dport, k.src, k.sport, partial);
    emitTCP(whole);
    return;
  }
  FlowKey key{info->src, info->dst, info->sport, info->dport};
  bool syn = (info->tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
  NatTable::Entry* e = nat_.fromApp(key, syn, now);
  if (e == nullptr) {
    if (syn && nat_.full()) {
      logf("tun: tcp relay {}: create endpoint: NAT table full", fullDst(key));
      writePacket(buildResetFor(*info));
    }
    return;
  }
  uint16_t port = e->port;
  nat_.noteFlags(port, info->tcpFlags, true, now);
  rewrite(p, *info, fakeIP, port, tunIP, listenPort, partial);
  emitTCP(whole);
}

void TunRunner::handleUDP(const PacketInfo& info, std::span<const uint8_t> pkt, NatTable::Clock::time_point now) {
  if (info.dport != 53) {
    if (udpOn_ && (!info.v6 || v6_)) udp_->handle(info, pkt, now);
    return;
  }
  Bytes query(pkt.begin() + long(info.payload), pkt.begin() + long(info.length));
  FlowKey key{info.src, info.dst, info.sport, info.dport};
  tasks_->spawn(net_, answerUDP(key, std::move(query)));
}

Task<void> TunRunner::expireLoop() {
  auto self = shared_from_this();
  while (!dead_) {
    expireTimer_.expires_after(std::chrono::seconds(5));
    boost::system::error_code ec;
    co_await expireTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || dead_) break;
    nat_.expire(NatTable::Clock::now());
    if (udp_) udp_->expire(NatTable::Clock::now());
    reasm_.expire(NatTable::Clock::now());
  }
}

void TunRunner::setUdp(bool on) {
  asio::post(net_, [self = shared_from_this(), on] {
    if (!self->udp_ || self->dead_ || self->udpOn_ == on) return;
    self->udpOn_ = on;
    if (!on) self->udp_->closeAll();
    logf("tun: UDP other than DNS is {}", on ? "carried" : "dropped");
  });
}

void TunRunner::closeUdpFlows() {
  asio::post(net_, [self = shared_from_this()] {
    if (self->udp_) self->udp_->closeAll();
  });
}

// ---- flows ---------------------------------------------------------------------------------------

Task<void> TunRunner::acceptLoop(asio::ip::tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  const bool v6 = &acceptor == &acceptor6_;
  const asio::ip::address fake = toAddress(v6 ? kFake6IP : IPAddr(kFakeIP));
  while (!dead_) {
    boost::system::error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (dead_ || ec == asio::error::operation_aborted) break;
      continue;
    }
    auto peer = sock.remote_endpoint(ec);
    if (ec || peer.address() != fake) continue;
    NatTable::Entry* e = nat_.byPort(peer.port());
    // Not a flow of ours, or one of the other family on the same port: closed at once.
    if (e == nullptr || e->key.dst.isV4() == v6) continue;
    e->accepted = true;
    auto s = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
    if (e->key.dst == kTunDNSIP && e->key.dport == 53) {
      tasks_->spawn(net_, serveDNSOverTCP(s));
    } else {
      tasks_->spawn(net_, relayFlow(s, e->key, peer.port()));
    }
  }
}

Task<void> TunRunner::relayFlow(std::shared_ptr<asio::ip::tcp::socket> sock, FlowKey key, uint16_t port) {
  auto self = shared_from_this();
  boost::system::error_code ignored;
  sock->set_option(asio::ip::tcp::no_delay(true), ignored);  // as the proxy sets it on its own clients
  auto app = std::make_shared<TcpConn>(std::move(*sock));
  // Logged in the SOCKS5 proxy's terms: code 5 is its answer to any routing failure.
  if (Error refused = co_await route_(app, routeTarget(key.dst, key.dport))) {
    logf("tun: tcp relay {}: socks: connect refused (5)", fullDst(key));
  }
  nat_.flowEnded(port, NatTable::Clock::now());
}

// ---- DNS -----------------------------------------------------------------------------------------

Task<std::optional<Bytes>> TunRunner::answer(Bytes query) {
  if (opts_.emptyAAAA && dns::queryType(query) == kAAAA) {
    if (auto a = dns::emptyAnswer(query, 0)) co_return a;
  }
  if (dnsBusy_ >= opts_.dnsInFlight) co_return dns::emptyAnswer(query, kServFail);
  ++dnsBusy_;
  auto res = co_await resolver_->Resolve(std::move(query));
  --dnsBusy_;
  if (!res.ok()) {
    logf("tun: dns: {}", res.error().text());
    co_return std::nullopt;
  }
  co_return std::move(*res);
}

Task<void> TunRunner::answerUDP(FlowKey key, Bytes query) {
  auto self = shared_from_this();
  auto a = co_await answer(std::move(query));
  if (!a) co_return;
  Bytes fit = dns::fitForUDP(*a, key.src.isV4() ? kMaxUDPPayload : kMaxUDPPayload6);
  writePacket(buildUDP(key.dst, key.dport, key.src, key.sport, fit));
}

Task<void> TunRunner::serveDNSOverTCP(std::shared_ptr<asio::ip::tcp::socket> sock) {
  auto self = shared_from_this();
  auto conn = std::make_shared<TcpConn>(std::move(*sock));
  for (;;) {
    conn->setReadDeadline(Clock::now() + kDNSOverTCPIdle);
    uint8_t len[2];
    if (co_await readFull(*conn, len)) break;
    Bytes q((std::size_t(len[0]) << 8) | len[1]);
    if (co_await readFull(*conn, q)) break;
    auto a = co_await answer(std::move(q));
    if (!a) break;
    Bytes framed(a->size() + 2);
    framed[0] = uint8_t(a->size() >> 8);
    framed[1] = uint8_t(a->size());
    std::copy(a->begin(), a->end(), framed.begin() + 2);
    auto w = co_await conn->write(framed);
    if (w.err) break;
  }
  conn->closeNow();
}

}  // namespace varkel::tun

#endif  // _WIN32
