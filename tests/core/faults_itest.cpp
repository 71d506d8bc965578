// varkel-client seen from outside, beside the lab broker and bridge: which destinations go out
// directly and which through the tunnel, routing changes cutting the connections in flight,
// SOCKS5 clients that stall in the handshake, the system proxy across mode changes and quit, and
// a client run by an unprivileged user (global mode and elevation refused, the client stays up).
//
// Run as root, the test first moves itself into a network and mount namespace of its own: the
// "LAN" address 192.168.77.10 and the Chinese address 1.0.1.5 then live on its loopback device,
// and a private /etc/hosts names them, so destinations that go out directly reach local servers
// and nothing leaves the machine. Without root, the cases that need this are skipped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/json.h"
#include "tests/core/lab_fixture.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

constexpr const char* kLanIP = "192.168.77.10";  // private, so LAN
constexpr const char* kChinaIP = "1.0.1.5";      // inside a range of the built-in China list

// Why the private network is missing; empty once it is in place.
std::string gNoPrivateNet = "not set up";

std::string ipTool() { return std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip"; }

class PrivateNet : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      gNoPrivateNet = "needs root to make a network namespace";
      return;
    }
    if (!std::filesystem::exists(ipTool())) {
      gNoPrivateNet = "the ip program is missing";
      return;
    }
    // Back to the machine's network when the private one cannot be finished: the other cases
    // need a working loopback device.
    int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) {
      gNoPrivateNet = std::string("open /proc/self/ns/net: ") + std::strerror(errno);
      return;
    }
    build();
    if (!gNoPrivateNet.empty()) ::setns(home, CLONE_NEWNET);
    ::close(home);
  }

 private:
  void build() {
    // Runs before any thread exists, as unsharing the mount namespace requires.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      gNoPrivateNet = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // The private /etc/hosts must not reach the machine's own mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      gNoPrivateNet = std::string("make mounts private: ") + std::strerror(errno);
      return;
    }
    char hosts[] = "/tmp/varkel-hosts-XXXXXX";
    int fd = ::mkstemp(hosts);
    if (fd < 0) {
      gNoPrivateNet = "mkstemp failed";
      return;
    }
    std::string text = "127.0.0.1 localhost\n::1 localhost\n" + std::string(kLanIP) + " printer nas.local\n" +
                       kChinaIP + " www.baidu.com a.b.cn\n";
    bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    int rc = wrote ? ::mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) : -1;
    ::unlink(hosts);  // the bind mount keeps the file alive
    if (rc != 0) {
      gNoPrivateNet = "bind-mount /etc/hosts failed";
      return;
    }
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                               {"addr", "add", std::string(kLanIP) + "/32", "dev", "lo"},
                                               {"addr", "add", std::string(kChinaIP) + "/32", "dev", "lo"}}) {
      std::vector<std::string> argv{ipTool()};
      argv.insert(argv.end(), args.begin(), args.end());
      Process p = Process::start(argv);
      if (p.wait() != 0) {
        gNoPrivateNet = "ip " + args[0] + " failed: " + p.output();
        return;
      }
    }
    gNoPrivateNet.clear();
  }
};

[[maybe_unused]] auto* const gPrivateNet = ::testing::AddGlobalTestEnvironment(new PrivateNet);

// ---- plain sockets for the hand-written protocol conversations ------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Fd dialLocal(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

bool sendAll(const Fd& fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd.get(), s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Up to n bytes: fewer when the peer closes or nothing comes for the time-out.
std::string recvN(const Fd& fd, std::size_t n, milliseconds timeout = 10s) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
    char buf[4096];
    ssize_t r = ::recv(fd.get(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// True when the peer ends the connection (end of stream or reset) within the time-out.
bool closedWithin(const Fd& fd, milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
}

// True when the connection is still open after a short look (nothing ended it meanwhile).
bool stillOpen(const Fd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 200) == 0) return true;
  char b;
  return ::recv(fd.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A loopback listener standing in for a long-lived server.
struct Listener {
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 64) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listener: " + std::string(std::strerror(errno)));
    }
    port = ntohs(a.sin_port);
  }
  Fd accept(milliseconds timeout = 10s) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Fd();
    return Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  Fd fd;
  uint16_t port = 0;
};

const std::string kSocksOK("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

std::string socksConnectRequest(uint16_t port) {
  std::string r("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xff));
  return r;
}

// A client connection through the SOCKS5 proxy at socksPort to 127.0.0.1:port.
Fd socksConnect(uint16_t socksPort, uint16_t port) {
  Fd c = dialLocal(socksPort);
  if (!c.valid() || !sendAll(c, std::string("\x05\x01\x00", 3)) || recvN(c, 2) != std::string("\x05\x00", 2) ||
      !sendAll(c, socksConnectRequest(port)) || recvN(c, 10) != kSocksOK) {
    return Fd();
  }
  return c;
}

// A client connection through the HTTP proxy at httpPort, tunnelled with CONNECT to 127.0.0.1:port.
Fd httpConnect(uint16_t httpPort, uint16_t port) {
  Fd c = dialLocal(httpPort);
  std::string head = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
  if (!c.valid() || !sendAll(c, head) || recvN(c, ok.size()) != ok) return Fd();
  return c;
}

// One proxied connection: the application's end and the server's end.
struct Proxied {
  Fd client, server;
};

// Bytes go both ways through the relay.
bool carries(Proxied& p) {
  return sendAll(p.client, "ping") && recvN(p.server, 4) == "ping" && sendAll(p.server, "pong") &&
         recvN(p.client, 4) == "pong";
}

std::size_t openFds(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// ---- the programs ------------------------------------------------------------------------------

// The lab broker and bridge, two web servers ("direct" for destinations reached from this machine,
// "tunnel" for those the exit reaches) and varkel-client, run as the test's user or unprivileged.
class Faults : public LabTest {
 protected:
  virtual bool unprivileged() const { return false; }

  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    if (unprivileged() && ::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as the user nobody";
    privateNet = gNoPrivateNet.empty();
    directSite.emplace();
    tunnelSite.emplace();
    std::ofstream(directSite->file("index.html")) << "direct\n";
    std::ofstream(tunnelSite->file("index.html")) << "tunnel\n";
    directPort = free_port();
    tunnelPort = free_port();
    // Inside the private network the direct server also answers on the LAN and China addresses.
    directWeb = startWebServer(directPort, directSite->path(), privateNet ? "0.0.0.0" : "127.0.0.1");
    tunnelWeb = startWebServer(tunnelPort, tunnelSite->path());
    ASSERT_TRUE(wait_for_port(directPort)) << directWeb.output();
    ASSERT_TRUE(wait_for_port(tunnelPort)) << tunnelWeb.output();

    ASSERT_NO_FATAL_FAILURE(startBroker());
    // Every name the routing cases use leads the exit to the tunnel server.
    std::vector<std::pair<std::string, std::string>> resolve;
    for (const char* name : {"site.example", "localhost", "127.0.0.1", kLanIP, "printer", "nas.local", kChinaIP,
                             "www.baidu.com", "a.b.cn"}) {
      resolve.emplace_back(name, local(tunnelPort));
    }
    ASSERT_NO_FATAL_FAILURE(startBridge(resolve));
    // The broker path; "auto" would need an account.
    ASSERT_NO_FATAL_FAILURE(configureClient("127.0.0.1", [](ordered_json& j) { j["selected_node"] = ""; }));

    std::vector<std::string> prefix;
    if (unprivileged()) {
      // The user nobody owns its home; everything else it needs is world-readable.
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(home.path(), ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        ASSERT_EQ(::chown(it->path().c_str(), 65534, 65534), 0);
      }
      ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
      prefix = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    ASSERT_NO_FATAL_FAILURE(launchClient(prefix));
    ASSERT_TRUE(wait_for_port(socksPort)) << client.output();
    ASSERT_TRUE(wait_for_port(httpPort)) << client.output();
  }

  std::string savedMode() { return json::parse(read_file_text(cfgPath)).value("mode", ""); }
  void connectBroker() {
    ASSERT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << client.output();
    ASSERT_TRUE(wait_until([&] { return status()["connected"]["connected"] == true; }, 20s)) << client.output();
  }
  // GET / of host:directPort through the SOCKS5 proxy: "direct\n" or "tunnel\n" tells the way out.
  std::string fetchVia(uint16_t proxyPort, const std::string& host) {
    return curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(proxyPort),
                 "http://" + host + ":" + std::to_string(directPort) + "/"});
  }
  // Connections through both local proxies to the listener, each checked to carry bytes.
  std::vector<Proxied> openProxied(const Listener& server) {
    std::vector<Proxied> out;
    for (int kind = 0; kind < 2; ++kind) {
      Proxied p;
      p.client = kind == 0 ? socksConnect(socksPort, server.port) : httpConnect(httpPort, server.port);
      EXPECT_TRUE(p.client.valid()) << (kind == 0 ? "socks5" : "http") << " proxy refused\n" << client.output();
      if (!p.client.valid()) continue;
      p.server = server.accept();
      EXPECT_TRUE(p.server.valid());
      if (!p.server.valid()) continue;
      EXPECT_TRUE(carries(p));
      out.push_back(std::move(p));
    }
    return out;
  }

  struct CutCase {
    const char* name;
    std::string body;
    bool cuts;
  };
  // For each change: proxied connections opened before it are cut (both ends see the close) when
  // the change touches routing, and keep carrying bytes otherwise.
  void checkCuts(const std::vector<CutCase>& cases) {
    Listener server;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto conns = openProxied(server);
      ASSERT_EQ(conns.size(), 2u);
      json answer = post("/v1/set_mode", c.body);
      ASSERT_TRUE(answer.is_object()) << answer.dump();
      for (auto& p : conns) {
        if (c.cuts) {
          EXPECT_TRUE(closedWithin(p.client, 10s));
          EXPECT_TRUE(closedWithin(p.server, 10s));
        } else {
          EXPECT_TRUE(carries(p));
        }
      }
    }
  }

  std::optional<TempDir> directSite, tunnelSite;
  bool privateNet = false;
  uint16_t directPort = 0, tunnelPort = 0;
  Process directWeb, tunnelWeb;
};

class Unelevated : public Faults {
 protected:
  bool unprivileged() const override { return true; }
};

}  // namespace

TEST_F(Faults, LanAndChinaDestinationsBypassTheTunnelUnlessSwitchedOff) {
  if (!privateNet) GTEST_SKIP() << "no private network namespace: " << gNoPrivateNet;
  connectBroker();
  struct Case {
    bool allowLAN, bypassChina;
    const char* host;
    const char* way;
  };
  const Case cases[] = {
      // Loopback never enters the tunnel.
      {false, false, "127.0.0.1", "direct\n"},
      {false, false, "localhost", "direct\n"},
      // LAN addresses and names (single-label, .local) go out directly unless LAN is blocked.
      {true, true, kLanIP, "direct\n"},
      {true, true, "printer", "direct\n"},
      {true, true, "nas.local", "direct\n"},
      {false, true, kLanIP, "tunnel\n"},
      {false, true, "printer", "tunnel\n"},
      {false, true, "nas.local", "tunnel\n"},
      // Chinese addresses and names (the list, and .cn without a list) go out directly unless China is proxied.
      {true, true, kChinaIP, "direct\n"},
      {true, true, "www.baidu.com", "direct\n"},
      {true, true, "a.b.cn", "direct\n"},
      {true, false, kChinaIP, "tunnel\n"},
      {true, false, "www.baidu.com", "tunnel\n"},
      {true, false, "a.b.cn", "tunnel\n"},
      // A LAN address stays direct with China proxied.
      {true, false, kLanIP, "direct\n"},
      // Anything else takes the tunnel.
      {true, true, "site.example", "tunnel\n"},
  };
  for (const auto& c : cases) {
    std::string body = std::string(R"({"allow_lan":)") + (c.allowLAN ? "true" : "false") + R"(,"bypass_china":)" +
                       (c.bypassChina ? "true" : "false") + "}";
    json m = post("/v1/set_mode", body);
    ASSERT_EQ(m["ok"], true) << m.dump();
    EXPECT_EQ(fetchVia(socksPort, c.host), c.way)
        << c.host << " allow_lan=" << c.allowLAN << " bypass_china=" << c.bypassChina << "\n"
        << client.output();
  }
  // The HTTP proxy routes the same way.
  post("/v1/set_mode", R"({"allow_lan":false,"bypass_china":true})");
  const std::string http = "http://127.0.0.1:" + std::to_string(httpPort);
  EXPECT_EQ(curl({"-x", http, "http://www.baidu.com:" + std::to_string(directPort) + "/"}), "direct\n");
  EXPECT_EQ(curl({"-p", "-x", http, "http://printer:" + std::to_string(directPort) + "/"}), "tunnel\n");
}

TEST_F(Faults, RoutingChangesCutActiveConnections) {
  json st = status();
  ASSERT_EQ(st["mode"], "socks") << st.dump();
  ASSERT_EQ(st["allow_lan"], true);
  ASSERT_EQ(st["bypass_china"], true);
  std::vector<CutCase> cases = {
      {"a new DNS server leaves routing alone", R"({"dns_upstream":"9.9.9.9"})", false},
      {"the same settings again", R"({"mode":"socks","allow_lan":true,"bypass_china":true})", false},
      {"blocking the LAN", R"({"allow_lan":false})", true},
      {"proxying China", R"({"bypass_china":false})", true},
      {"both back", R"({"allow_lan":true,"bypass_china":true})", true},
  };
  // A mode change cuts too; only an elevated client may switch to global mode, and only inside
  // the private network does the test let it.
  if (st["elevated"] == true && privateNet) {
    cases.push_back({"to global mode", R"({"mode":"tun"})", true});
    cases.push_back({"back to smart mode", R"({"mode":"socks"})", true});
  }
  checkCuts(cases);
}

TEST_F(Faults, StalledSocksHandshakesAreHeldUntilClosedOrCut) {
  Listener server;
  // The program's open descriptors at rest are the base: the fewest seen over half a second, so
  // that the control connection of a status call just made does not count.
  ASSERT_TRUE(wait_until([&] { return status().is_object(); }));
  std::size_t base = openFds(client.pid());
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(50ms);
    base = std::min(base, openFds(client.pid()));
  }
  ASSERT_GT(base, 0u);

  // Clients that stop at every step of the handshake: before the greeting, inside it, between
  // greeting and request, and inside the request.
  auto stall = [&] {
    std::vector<Fd> fds;
    fds.push_back(dialLocal(socksPort));
    fds.push_back(dialLocal(socksPort));
    sendAll(fds.back(), std::string("\x05", 1));
    fds.push_back(dialLocal(socksPort));
    sendAll(fds.back(), std::string("\x05\x02\x00", 3));
    fds.push_back(dialLocal(socksPort));
    sendAll(fds.back(), std::string("\x05\x01\x00", 3));
    EXPECT_EQ(recvN(fds.back(), 2), std::string("\x05\x00", 2));
    fds.push_back(dialLocal(socksPort));
    sendAll(fds.back(), std::string("\x05\x01\x00", 3));
    EXPECT_EQ(recvN(fds.back(), 2), std::string("\x05\x00", 2));
    sendAll(fds.back(), socksConnectRequest(server.port).substr(0, 6));
    for (auto& f : fds) EXPECT_TRUE(f.valid());
    return fds;
  };

  auto stalled = stall();
  // The program holds one descriptor for each of them ...
  EXPECT_TRUE(wait_until([&] { return openFds(client.pid()) >= base + stalled.size(); })) << openFds(client.pid());
  // ... and still serves everyone else.
  {
    Proxied p{socksConnect(socksPort, server.port), Fd()};
    ASSERT_TRUE(p.client.valid()) << client.output();
    p.server = server.accept();
    ASSERT_TRUE(p.server.valid());
    EXPECT_TRUE(carries(p));
    EXPECT_EQ(fetchVia(socksPort, "127.0.0.1"), "direct\n");
  }
  // No deadline ends a stalled handshake: after all that, each one is still open.
  for (auto& f : stalled) EXPECT_TRUE(stillOpen(f));

  // Closing them releases everything the program held for them.
  stalled.clear();
  EXPECT_TRUE(wait_until([&] { return openFds(client.pid()) <= base; })) << openFds(client.pid()) << " > " << base;

  // A routing change cuts stalled handshakes like any other connection, and nothing stays behind.
  stalled = stall();
  EXPECT_TRUE(wait_until([&] { return openFds(client.pid()) >= base + stalled.size(); }));
  ASSERT_EQ(post("/v1/set_mode", R"({"allow_lan":false})")["ok"], true);
  for (auto& f : stalled) EXPECT_TRUE(closedWithin(f, 10s));
  EXPECT_TRUE(wait_until([&] { return openFds(client.pid()) <= base; })) << openFds(client.pid()) << " > " << base;
  EXPECT_TRUE(client.running());
}

TEST_F(Faults, ModeChangesAndQuitWhileConnectedSwitchTheSystemProxy) {
  connectBroker();
  EXPECT_NE(proxyMode().find("manual"), std::string::npos);
  if (status()["elevated"] == true && privateNet) {
    // Global mode does without the system proxy; smart mode points it at the local proxies again.
    ASSERT_EQ(post("/v1/set_mode", R"({"mode":"tun"})")["ok"], true);
    EXPECT_NE(proxyMode().find("none"), std::string::npos);
    ASSERT_EQ(post("/v1/set_mode", R"({"mode":"socks"})")["ok"], true);
    EXPECT_NE(proxyMode().find("manual"), std::string::npos);
  }
  // Quit while connected, without a disconnect first.
  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
  EXPECT_NE(proxyMode().find("none"), std::string::npos);
}

TEST_F(Unelevated, GlobalModeAndElevationAreRefusedAndTheClientStaysUp) {
  json st = status();
  ASSERT_EQ(st["elevated"], false) << st.dump();

  EXPECT_EQ(post("/v1/set_mode", R"({"mode":"TUN"})"),
            json::parse(R"({"ok":false,"need_admin":true,"error":"全局路由需要管理员权限"})"));
  EXPECT_EQ(savedMode(), "tun");  // for the next elevated start
  EXPECT_EQ(status()["mode"], "socks");

  // No consent can be given here (no pkexec, or no agent to ask): the relaunch fails, the file
  // gets the running mode back, and this copy goes on serving.
  EXPECT_EQ(
      post("/v1/elevate"),
      json::parse(R"({"ok":false,"code":0,"msg":"未获得管理员权限（已取消或启动失败），保持智能路由","field":""})"));
  EXPECT_NE(client.output().find("elevate: pkexec"), std::string::npos) << client.output();
  EXPECT_EQ(savedMode(), "socks");
  EXPECT_TRUE(client.running());
  EXPECT_EQ(status()["mode"], "socks");

  // The optional SOCKS5 listener opens on an unprivileged port and carries traffic.
  uint16_t s5 = free_port();
  json on = post("/v1/socks5", R"({"addr":"127.0.0.1:)" + std::to_string(s5) + R"(","enabled":true})");
  EXPECT_EQ(on["ok"], true) << on.dump();
  EXPECT_EQ(on["data"]["running"], true);
  EXPECT_EQ(fetchVia(s5, "127.0.0.1"), "direct\n");
  EXPECT_EQ(post("/v1/socks5", R"({"enabled":false})")["data"]["running"], false);

  // The user's own proxy settings follow connect and quit.
  connectBroker();
  EXPECT_NE(proxyMode().find("manual"), std::string::npos);
  EXPECT_EQ(fetchVia(socksPort, "site.example"), "tunnel\n");
  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
  EXPECT_NE(proxyMode().find("none"), std::string::npos);
}

TEST_F(Unelevated, RefusedGlobalModeCutsNothingButRoutingChangesDo) {
  checkCuts({
      {"refused global mode", R"({"mode":"tun"})", false},
      {"proxying China", R"({"bypass_china":false})", true},
  });
}
