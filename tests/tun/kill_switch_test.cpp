// The kill switch in the network-namespace rig: the table goes into the client namespace (its
// firewall is that namespace's alone), and a world namespace behind the veth link runs a TCP and a
// UDP echo and counts every IP packet that reaches it from the client, so "the world sees nothing"
// is measured on the wire. The link also carries a LAN network (192.168.77.0/24, fd77::/64) next
// to the rig's own addresses. Root only; skipped without network namespaces or nftables.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "lib/base/json.h"
#include "platform/kill_switch.h"
#include "tests/support/support.h"
#include "tests/tun/netns_rig.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;
using platform::KillSwitchRules;

namespace {

constexpr uint16_t kEchoPort = 7007;
constexpr uint16_t kClientPort = 7100;
constexpr const char* kWorld4 = "203.0.113.80";
constexpr const char* kWorld6 = "2001:db8:80::80";
constexpr const char* kTun = "vkt0";

// The calling thread's network namespace is `name` until the guard goes.
class InNetns {
 public:
  explicit InNetns(const std::string& name) {
    self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) << name << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  ~InNetns() {
    EXPECT_EQ(::setns(self_, CLONE_NEWNET), 0);
    ::close(self_);
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;

 private:
  int self_ = -1;
};

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = 0;
};

Addr addr(const std::string& ip, uint16_t port) {
  Addr a;
  if (auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss); inet_pton(AF_INET, ip.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    a.family = AF_INET;
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr), 1) << ip;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    a.family = AF_INET6;
  }
  return a;
}

bool waitFor(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, int(limit.count())) == 1;
}

// A dual-stack socket bound to every address on port.
int listenAny(int type, uint16_t port) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int zero = 0, one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  Addr a = addr("::", port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len), 0) << std::strerror(errno);
  if (type == SOCK_STREAM) { EXPECT_EQ(::listen(fd, 16), 0); }
  return fd;
}

// The world's side: echoes on kEchoPort (TCP and UDP) and counts, on its end of the link, every
// IPv4 packet and every IPv6 TCP or UDP packet that arrives (NDP and MLD are the link's own).
class World {
 public:
  explicit World(const std::string& ns) {
    InNetns in(ns);
    tcp_ = listenAny(SOCK_STREAM, kEchoPort);
    // One UDP socket per address, so that each echo leaves from the address it was sent to.
    for (const char* ip : {kWorld4, kWorld6, "192.168.77.1", "fd77::1"}) {
      Addr a = addr(ip, kEchoPort);
      int fd = ::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) == 0) {
        udp_.push_back(fd);
      } else {
        ::close(fd);  // an IPv6 address the rig could not set
      }
    }
    raw_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = int(if_nametoindex("vkq"));
    EXPECT_EQ(::bind(raw_, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0) << std::strerror(errno);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~World() {
    uint64_t one = 1;
    EXPECT_EQ(::write(stop_, &one, sizeof one), ssize_t(sizeof one));
    thread_.join();
    for (int fd : {tcp_, raw_, stop_}) ::close(fd);
    for (int fd : udp_) ::close(fd);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  int packets() const { return packets_; }
  int connections() const { return connections_; }
  int datagrams() const { return datagrams_; }

 private:
  void serve() {
    std::vector<int> conns;
    char buf[2048];
    for (;;) {
      std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {tcp_, POLLIN, 0}, {raw_, POLLIN, 0}};
      for (int u : udp_) fds.push_back({u, POLLIN, 0});
      const std::size_t firstConn = fds.size();
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
          ++connections_;
          conns.push_back(c);
        }
      }
      for (std::size_t i = 3; i < firstConn; ++i) {
        if (fds[i].revents == 0) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
          ++datagrams_;
          ::sendto(fds[i].fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      if (fds[2].revents != 0) {
        sockaddr_ll ll{};
        socklen_t len = sizeof ll;
        ssize_t n = ::recvfrom(raw_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ll), &len);
        if (n > 0 && ll.sll_pkttype != PACKET_OUTGOING) {
          bool v4 = ntohs(ll.sll_protocol) == ETH_P_IP;
          bool v6 = ntohs(ll.sll_protocol) == ETH_P_IPV6 && n >= 40 && (buf[6] == IPPROTO_TCP || buf[6] == IPPROTO_UDP);
          if (v4 || v6) ++packets_;
        }
      }
      for (std::size_t i = firstConn; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          ::send(fds[i].fd, buf, size_t(n), MSG_NOSIGNAL);
        } else if (n == 0 || errno != EAGAIN) {
          ::close(fds[i].fd);
          std::erase(conns, fds[i].fd);
        }
      }
    }
    for (int c : conns) ::close(c);
  }

  int tcp_ = -1, raw_ = -1, stop_ = -1;
  std::vector<int> udp_;
  std::atomic<int> packets_{0}, connections_{0}, datagrams_{0};
  std::thread thread_;
};

struct Outcome {
  bool connected = false;  // TCP: the handshake completed
  bool echoed = false;     // "ping" came back
  int err = 0;             // the first failure's errno (0: none)
  std::chrono::milliseconds took{};
};

// One exchange from the calling thread's namespace: connect (TCP) or send (UDP), then wait for
// the echo. mark 0 leaves the socket unmarked; sport binds the source port.
Outcome probe(int type, const std::string& ip, uint16_t port, uint32_t mark = 0, uint16_t sport = 0,
              const std::string& src = "") {
  auto start = std::chrono::steady_clock::now();
  Outcome o;
  Addr dst = addr(ip, port);
  int fd = ::socket(dst.family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto done = [&](int err) {
    o.err = err;
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::close(fd);
    return o;
  };
  if (mark != 0) {
    Error e = platform::markSocket(fd, mark);
    EXPECT_FALSE(e) << e.text();
  }
  if (sport != 0 || !src.empty()) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    Addr s = addr(src.empty() ? (dst.family == AF_INET ? "0.0.0.0" : "::") : src, sport);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s.ss), s.len) != 0) return done(errno);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst.ss), dst.len) != 0) {
    if (errno != EINPROGRESS) return done(errno);
    if (!waitFor(fd, POLLOUT, 3s)) return done(ETIMEDOUT);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return done(err);
  }
  o.connected = type == SOCK_STREAM;
  if (::send(fd, "ping", 4, MSG_NOSIGNAL) != 4) return done(errno);
  if (!waitFor(fd, POLLIN, type == SOCK_STREAM ? 3s : 1s)) return done(ETIMEDOUT);
  char buf[8];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return done(errno);
  o.echoed = n == 4 && std::memcmp(buf, "ping", 4) == 0;
  return done(0);
}

// What libnftables itself lists in the current namespace, as JSON (null when the command fails).
json nftList(const std::string& what) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  nft_ctx_output_set_flags(ctx, NFT_CTX_OUTPUT_JSON);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  json j;
  if (nft_run_cmd_from_buffer(ctx, ("list " + what).c_str()) == 0) j = json::parse(nft_ctx_get_output_buffer(ctx));
  nft_ctx_free(ctx);
  return j;
}

bool nftRun(const std::string& cmd) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  bool ok = nft_run_cmd_from_buffer(ctx, cmd.c_str()) == 0;
  nft_ctx_free(ctx);
  return ok;
}

// The table's rules as chain name -> the rules' expressions (no handles), and its sets.
json tableShape() {
  json t = nftList(std::string("table inet ") + platform::kKillSwitchTable);
  if (t.is_null()) return t;
  json shape = json::object();
  for (const auto& item : t["nftables"]) {
    if (item.contains("rule"))
      shape["chains"][item["rule"]["chain"].get<std::string>()].push_back(item["rule"]["expr"]);
    if (item.contains("set")) shape["sets"].push_back(item["set"]["name"]);
  }
  return shape;
}

std::string holderPath() { return VARKEL_KILL_SWITCH_HOLDER; }

class KillSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the kill switch needs root (network namespaces, nftables)";
    if (::access(kIP, X_OK) != 0) GTEST_SKIP() << "iproute2 is not installed";
    rig.emplace();
    std::string why;
    if (!rig->setup(why)) GTEST_SKIP() << "cannot make network namespaces here: " << why;
    {
      InNetns in(rig->client);
      if (!nftRun("add table inet vkprobe\ndelete table inet vkprobe\n"))
        GTEST_SKIP() << "nftables is not usable in a network namespace here";
    }
    const std::vector<std::vector<std::string>> lan = {
        {kIP, "-n", rig->client, "addr", "add", "192.168.77.2/24", "dev", "vkp"},
        {kIP, "-n", rig->world, "addr", "add", "192.168.77.1/24", "dev", "vkq"},
        {kIP, "-n", rig->client, "addr", "add", "fd77::2/64", "dev", "vkp", "nodad"},
        {kIP, "-n", rig->world, "addr", "add", "fd77::1/64", "dev", "vkq", "nodad"},
    };
    for (const auto& c : lan) {
      int st = 0;
      std::string out = run(c, &st);
      ASSERT_EQ(st, 0) << out;
    }
    world.emplace(rig->world);
  }
  void TearDown() override {
    world.reset();
    rig.reset();
  }

  Error apply(bool allowLan, const std::string& tun = kTun) {
    InNetns in(rig->client);
    return platform::applyKillSwitch({.tunName = tun, .allowLan = allowLan});
  }
  Error remove() {
    InNetns in(rig->client);
    return platform::removeKillSwitch();
  }
  bool present() {
    InNetns in(rig->client);
    return platform::killSwitchPresent();
  }
  Outcome fromClient(int type, const std::string& ip, uint16_t port, uint32_t mark = 0, uint16_t sport = 0) {
    InNetns in(rig->client);
    return probe(type, ip, port, mark, sport);
  }
  // Packets the world saw from the client during f (stragglers given time to arrive).
  template <class F>
  int worldSaw(F&& f) {
    int before = world->packets();
    f();
    std::this_thread::sleep_for(200ms);
    return world->packets() - before;
  }
  // The world echoes over both families and the plain sockets reach it: the rig works.
  void expectWorldReachable() {
    std::vector<std::string> dsts = {kWorld4};
    if (rig->v6) dsts.push_back(kWorld6);
    for (const auto& d : dsts) {
      for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        Outcome o = fromClient(type, d, kEchoPort);
        EXPECT_TRUE(o.echoed) << d << (type == SOCK_STREAM ? " tcp: " : " udp: ") << std::strerror(o.err);
      }
    }
  }
  // Nothing gets through and the attempt fails at once rather than waiting for a time-out.
  void expectWorldClosed() {
    std::vector<std::string> dsts = {kWorld4};
    if (rig->v6) dsts.push_back(kWorld6);
    for (const auto& d : dsts) {
      for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(d + (type == SOCK_STREAM ? " tcp" : " udp"));
        Outcome o;
        EXPECT_EQ(worldSaw([&] { o = fromClient(type, d, kEchoPort); }), 0);
        EXPECT_FALSE(o.echoed);
        EXPECT_NE(o.err, 0);
        EXPECT_NE(o.err, ETIMEDOUT) << "rejected, not dropped";
        EXPECT_LT(o.took, 1000ms);
      }
    }
  }

  std::optional<Rig> rig;
  std::optional<World> world;
};

TEST_F(KillSwitch, LetsOutOnlyWhatItAllows) {
  ASSERT_NO_FATAL_FAILURE(expectWorldReachable());
  struct Case {
    const char* what;
    int type;
    const char* dst;
    uint16_t port;
    bool marked;
    uint16_t sport;
    bool allowLan;
    bool v6;
    bool leaves;  // the world sees it
    bool echoed;
  } cases[] = {
      {"plain tcp to the world", SOCK_STREAM, kWorld4, kEchoPort, false, 0, false, false, false, false},
      {"plain udp to the world", SOCK_DGRAM, kWorld4, kEchoPort, false, 0, false, false, false, false},
      {"plain tcp to the world, LAN allowed", SOCK_STREAM, kWorld4, kEchoPort, false, 0, true, false, false, false},
      {"marked tcp to the world", SOCK_STREAM, kWorld4, kEchoPort, true, 0, false, false, true, true},
      {"marked udp to the world", SOCK_DGRAM, kWorld4, kEchoPort, true, 0, false, false, true, true},
      {"plain tcp6 to the world", SOCK_STREAM, kWorld6, kEchoPort, false, 0, true, true, false, false},
      {"plain udp6 to the world", SOCK_DGRAM, kWorld6, kEchoPort, false, 0, false, true, false, false},
      {"marked tcp6 to the world", SOCK_STREAM, kWorld6, kEchoPort, true, 0, false, true, true, true},
      {"marked udp6 to the world", SOCK_DGRAM, kWorld6, kEchoPort, true, 0, false, true, true, true},
      {"plain tcp to the LAN", SOCK_STREAM, "192.168.77.1", kEchoPort, false, 0, false, false, false, false},
      {"plain tcp to the LAN, LAN allowed", SOCK_STREAM, "192.168.77.1", kEchoPort, false, 0, true, false, true, true},
      {"plain udp to the LAN, LAN allowed", SOCK_DGRAM, "192.168.77.1", kEchoPort, false, 0, true, false, true, true},
      {"plain udp6 to the ULA LAN", SOCK_DGRAM, "fd77::1", kEchoPort, false, 0, false, true, false, false},
      {"plain udp6 to the ULA LAN, LAN allowed", SOCK_DGRAM, "fd77::1", kEchoPort, false, 0, true, true, true, true},
      {"plain tcp6 to the ULA LAN, LAN allowed", SOCK_STREAM, "fd77::1", kEchoPort, false, 0, true, true, true, true},
      {"DHCP request", SOCK_DGRAM, "203.0.113.1", 67, false, 68, false, false, true, false},
      {"DHCP client port to another port", SOCK_DGRAM, "203.0.113.1", 53, false, 68, false, false, false, false},
      {"DHCP server port from another port", SOCK_DGRAM, "203.0.113.1", 67, false, 0, false, false, false, false},
      {"DHCPv6 request", SOCK_DGRAM, "2001:db8:1::1", 547, false, 546, false, true, true, false},
  };
  int connections = world->connections(), tcpLeaves = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.v6 && !rig->v6) continue;
    if (c.type == SOCK_STREAM && c.leaves) ++tcpLeaves;
    ASSERT_FALSE(apply(c.allowLan));
    Outcome o;
    int saw = worldSaw(
        [&] { o = fromClient(c.type, c.dst, c.port, c.marked ? platform::kDefaultFirewallMark : 0, c.sport); });
    EXPECT_EQ(saw > 0, c.leaves) << saw << " packets; " << std::strerror(o.err);
    EXPECT_EQ(o.echoed, c.echoed) << std::strerror(o.err);
    if (!c.leaves) {
      EXPECT_NE(o.err, ETIMEDOUT) << "rejected, not dropped";
      EXPECT_LT(o.took, 1000ms);
    }
  }
  EXPECT_EQ(world->connections() - connections, tcpLeaves) << "only the marked and LAN tcp connections arrived";
}

TEST_F(KillSwitch, LoopbackAndTheMachinesOwnAddressesStayOpen) {
  ASSERT_FALSE(apply(false));
  InNetns in(rig->client);
  int tcp = listenAny(SOCK_STREAM, kClientPort);
  for (const char* dst : {"127.0.0.1", "::1", kClientPhys}) {
    SCOPED_TRACE(dst);
    Outcome o = probe(SOCK_STREAM, dst, kClientPort);
    EXPECT_EQ(o.err, ETIMEDOUT) << "connected, then no echo from the silent listener: " << std::strerror(o.err);
    int c = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(c, 0) << "the listener got the connection";
    if (c >= 0) ::close(c);
  }
  ::close(tcp);
}

TEST_F(KillSwitch, TakesNewConnectionsOnlyFromAllowedPeers) {
  struct Case {
    const char* what;
    const char* from;  // the world's source address
    const char* to;    // the client's address
    bool allowLan;
    bool connects;
  } cases[] = {
      {"from the world", "203.0.113.1", kClientPhys, false, false},
      {"from the world, LAN allowed", "203.0.113.1", kClientPhys, true, false},
      {"from the LAN", "192.168.77.1", "192.168.77.2", false, false},
      {"from the LAN, LAN allowed", "192.168.77.1", "192.168.77.2", true, true},
  };
  int listener = -1;
  {
    InNetns in(rig->client);
    listener = listenAny(SOCK_STREAM, kClientPort);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(apply(c.allowLan));
    Outcome o;
    {
      InNetns in(rig->world);
      o = probe(SOCK_STREAM, c.to, kClientPort, 0, 0, c.from);
    }
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_EQ(conn >= 0, c.connects);
    if (conn >= 0) ::close(conn);
    // Refused connections are dropped unanswered, so connect waits; the silent listener of an
    // accepted one lets the echo wait time out.
    EXPECT_EQ(o.connected, c.connects);
    EXPECT_EQ(o.err, ETIMEDOUT);
  }
  ::close(listener);
}

TEST_F(KillSwitch, PassesTrafficOutOfTheAdapterItNames) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
  int tun = -1;
  {
    InNetns in(rig->client);
    tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(tun, 0) << std::strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(tun, TUNSETIFF, &ifr), 0) << std::strerror(errno);
  }
  for (const auto& c :
       std::vector<std::vector<std::string>>{{kIP, "-n", rig->client, "addr", "add", "10.99.0.1/24", "dev", kTun},
                                             {kIP, "-n", rig->client, "link", "set", kTun, "up"}}) {
    int st = 0;
    std::string out = run(c, &st);
    ASSERT_EQ(st, 0) << out;
  }
  // True when a UDP packet to 10.99.0.2 comes out of the adapter.
  auto arrives = [&] {
    char buf[2048];
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!waitFor(tun, POLLIN, 100ms)) continue;
      ssize_t n = ::read(tun, buf, sizeof buf);
      in_addr want{};
      inet_pton(AF_INET, "10.99.0.2", &want);
      if (n >= 20 && (buf[0] >> 4) == 4 && buf[9] == IPPROTO_UDP && std::memcmp(buf + 16, &want, 4) == 0) return true;
    }
    return false;
  };
  struct Case {
    const char* adapter;
    bool passes;
  } cases[] = {{kTun, true}, {"vkt9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter);
    ASSERT_FALSE(apply(false, c.adapter));
    Outcome o = fromClient(SOCK_DGRAM, "10.99.0.2", 9);
    EXPECT_EQ(arrives(), c.passes);
    if (!c.passes) { EXPECT_EQ(o.err, EPERM) << std::strerror(o.err); }
  }
  ::close(tun);
}

TEST_F(KillSwitch, StaysAfterTheProcessThatAppliedItIsKilled) {
  ASSERT_NO_FATAL_FAILURE(expectWorldReachable());
  Process holder = Process::start({holderPath(), rig->client, "apply", "Varkel"});
  for (int i = 0; i < 100 && holder.output().find("applied") == std::string::npos && holder.running(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(holder.output().find("applied"), std::string::npos) << holder.output();
  EXPECT_EQ(holder.stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(present());
  int connections = world->connections(), datagrams = world->datagrams();
  ASSERT_NO_FATAL_FAILURE(expectWorldClosed());
  EXPECT_EQ(world->connections(), connections);
  EXPECT_EQ(world->datagrams(), datagrams);

  ASSERT_FALSE(remove());
  EXPECT_FALSE(present());
  expectWorldReachable();
  EXPECT_FALSE(remove()) << "removing an absent table is no error";
}

TEST_F(KillSwitch, ReapplyingReplacesTheTableWholeWithNoGap) {
  ASSERT_FALSE(apply(false));
  json once;
  {
    InNetns in(rig->client);
    once = tableShape();
  }
  ASSERT_FALSE(once.is_null());
  EXPECT_EQ(once["chains"].size(), 3u) << once.dump();

  // A plain sender keeps trying while the table is replaced again and again: not one of its
  // datagrams may slip out between an old table and a new one.
  std::atomic<bool> stop{false};
  std::atomic<int> tries{0}, sent{0};
  int fd = -1;
  {
    InNetns in(rig->client);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Addr a = addr(kWorld4, kEchoPort);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len), 0);
  }
  std::thread sender([&] {
    while (!stop) {
      ++tries;
      if (::send(fd, "leak", 4, MSG_DONTWAIT) == 4) ++sent;
    }
  });
  int saw = worldSaw([&] {
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(apply(i % 2 == 1));
    ASSERT_FALSE(apply(false));
  });
  stop = true;
  sender.join();
  ::close(fd);
  EXPECT_GT(tries, 1000);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(saw, 0);
  EXPECT_EQ(world->datagrams(), 0);

  InNetns in(rig->client);
  EXPECT_EQ(tableShape(), once) << "the same rules once, nothing left of the LAN variant";
  json tables = nftList("tables");
  int ours = 0;
  for (const auto& item : tables["nftables"]) {
    if (item.contains("table") && item["table"]["name"] == platform::kKillSwitchTable) ++ours;
  }
  EXPECT_EQ(ours, 1);
}

TEST_F(KillSwitch, RefusesBadRulesAndChangesNothing) {
  struct Case {
    KillSwitchRules rules;
    const char* error;
  } cases[] = {
      {{.tunName = "Varkel", .mark = 0}, "kill switch: firewall mark must not be 0"},
      {{.tunName = ""}, "kill switch: bad adapter name \"\""},
      {{.tunName = "Varkel\" accept"}, "kill switch: bad adapter name \"Varkel\\\" accept\""},
      {{.tunName = "a\nb"}, "kill switch: bad adapter name \"a\\nb\""},
      {{.tunName = "a;b"}, "kill switch: bad adapter name \"a;b\""},
      {{.tunName = "sixteen-chars-xx"}, "kill switch: bad adapter name \"sixteen-chars-xx\""},
  };
  for (bool before : {false, true}) {
    if (before) { ASSERT_FALSE(apply(true)); }
    json shape;
    {
      InNetns in(rig->client);
      shape = tableShape();
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.error);
      InNetns in(rig->client);
      EXPECT_EQ(platform::applyKillSwitch(c.rules).text(), c.error);
      EXPECT_EQ(platform::killSwitchPresent(), before);
      EXPECT_EQ(tableShape(), shape);
    }
  }
}

TEST_F(KillSwitch, SaysAdminRightsAreMissing) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  // Root without CAP_NET_ADMIN and CAP_NET_RAW (either lets a socket be marked), dropped from the
  // bounding set so the program never gains them.
  std::vector<std::string> noAdmin = {"/usr/bin/setpriv", "--bounding-set=-net_admin,-net_raw",
                                      "--inh-caps=-net_admin,-net_raw", holderPath(), rig->client};
  auto runAs = [&](std::vector<std::string> args, int& status) {
    std::vector<std::string> argv = noAdmin;
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, &status);
  };
  int st = 0;
  std::string out = runAs({"apply", "Varkel"}, st);
  EXPECT_EQ(st, 1) << out;
  EXPECT_EQ(out.rfind("kill switch: apply firewall table: ", 0), 0u) << out;
  EXPECT_NE(out.find("(admin rights required)\n"), std::string::npos) << out;
  EXPECT_FALSE(present());
  out = runAs({"mark"}, st);
  EXPECT_EQ(st, 1) << out;
  EXPECT_EQ(out, "mark socket: operation not permitted (admin rights required)\n");
}

}  // namespace
