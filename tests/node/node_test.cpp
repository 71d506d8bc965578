// Node transports: the registry, the VMess settings taken from a node, and the process-wide bind
// address (including the interface pin on Linux).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lib/node/node.h"
#include "platform/bind_device.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace std::chrono_literals;
using varkel::testing::run_task;
namespace ip = boost::asio::ip;

namespace {

protocol::NodeDescriptor vmess_node() {
  protocol::NodeDescriptor n;
  n.id = "api-17";
  n.protocol = "vmess";
  n.address = "198.51.100.7";
  n.port = 8080;
  n.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  return n;
}

struct BindIPReset {
  ~BindIPReset() {
    node::SetBindIP(std::nullopt);
    node::setBindDevice(nullptr);
  }
};

}  // namespace

TEST(Registry, ExactNameOnly) {
  auto t = node::For("vmess");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Protocol(), "vmess");
  for (const char* name : {"VMess", "VMESS", "", "trojan"}) {
    auto r = node::For(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().text(),
              std::string("node: no transport registered for protocol \"") + name + "\" (plug one in)");
  }
}

TEST(VMessTransport, SettingsFromTheNode) {
  struct Case {
    std::string name;
    std::function<void(protocol::NodeDescriptor&)> edit;
    std::string server;
    int64_t alter_id;
    std::string security;
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}, "198.51.100.7:8080", 0, ""},
      {"network tcp", [](auto& n) { n.network = "tcp"; }, "198.51.100.7:8080", 0, ""},
      {"IPv6 address in brackets",
       [](auto& n) {
         n.address = "2001:db8::5";
         n.port = 443;
       },
       "[2001:db8::5]:443", 0, ""},
      {"host name", [](auto& n) { n.address = "node.example"; }, "node.example:8080", 0, ""},
      {"alterid wins over alterID",
       [](auto& n) {
         n.extra = json{{"alterID", 0}, {"alterid", 2}};
       },
       "198.51.100.7:8080", 2, ""},
      {"alterID alone",
       [](auto& n) {
         n.extra = json{{"alterID", 64}};
       },
       "198.51.100.7:8080", 64, ""},
      {"alter ID as text is ignored",
       [](auto& n) {
         n.extra = json{{"alterID", "1"}};
       },
       "198.51.100.7:8080", 0, ""},
      {"other spelling is not read",
       [](auto& n) {
         n.extra = json{{"AlterId", 3}};
       },
       "198.51.100.7:8080", 0, ""},
      {"fraction truncated",
       [](auto& n) {
         n.extra = json{{"alterid", 2.9}};
       },
       "198.51.100.7:8080", 2, ""},
      {"small fraction is zero",
       [](auto& n) {
         n.extra = json{{"alterid", -0.5}};
       },
       "198.51.100.7:8080", 0, ""},
      {"huge number saturates",
       [](auto& n) {
         n.extra = json{{"alterid", 1e300}};
       },
       "198.51.100.7:8080", std::numeric_limits<int64_t>::max(), ""},
      {"security text",
       [](auto& n) {
         n.extra = json{{"security", "aes-128-gcm"}};
       },
       "198.51.100.7:8080", 0, "aes-128-gcm"},
      {"security not text",
       [](auto& n) {
         n.extra = json{{"security", 3}};
       },
       "198.51.100.7:8080", 0, ""},
      {"extra not an object",
       [](auto& n) {
         n.extra = json::array({1, 2});
       },
       "198.51.100.7:8080", 0, ""},
  };
  for (const auto& c : cases) {
    auto n = vmess_node();
    c.edit(n);
    auto r = node::VMessTransport::clientFor(n);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->server, c.server) << c.name;
    EXPECT_EQ(r->alterID, c.alter_id) << c.name;
    EXPECT_EQ(r->security, c.security) << c.name;
    EXPECT_EQ(r->uuid, n.uuid) << c.name;
    EXPECT_EQ(r->localIP, "") << c.name;
  }
}

TEST(VMessTransport, RefusedNodes) {
  struct Case {
    std::function<void(protocol::NodeDescriptor&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {[](auto& n) { n.network = "TCP"; }, "vmess transport: unsupported network \"TCP\" (only raw tcp)"},
      {[](auto& n) { n.network = "ws"; }, "vmess transport: unsupported network \"ws\" (only raw tcp)"},
      {[](auto& n) { n.uuid = ""; }, "vmess transport: node \"api-17\" has no uuid"},
      // VMess's own checks come through unchanged.
      {[](auto& n) {
         n.extra = json{{"security", "rc4"}};
       },
       "vmess: unknown security \"rc4\""},
      {[](auto& n) { n.uuid = "xyz"; }, "vmess: invalid uuid \"xyz\": encoding/hex: invalid byte: U+0078 'x'"},
  };
  for (const auto& c : cases) {
    auto n = vmess_node();
    c.edit(n);
    auto err = run_task([&]() -> Task<Error> {
      auto t = node::For("vmess");
      auto r = co_await (*t)->Dial(5s, n, "example.org:443");
      co_return r.error();
    }());
    EXPECT_EQ(err.text(), c.want);
  }
}

// With the bind address set, the node's TCP connection leaves from it (and, on Linux, is pinned
// to its interface); cleared, the system chooses again.
TEST(VMessTransport, BindAddressAppliesToLaterDials) {
  BindIPReset reset;
  auto [bound, unbound] = run_task([]() -> Task<std::pair<std::string, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    ip::tcp::acceptor acc(ex, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    auto n = vmess_node();
    n.address = "127.0.0.1";
    n.port = acc.local_endpoint().port();
    auto t = *node::For("vmess");
    std::string seen[2];
    for (int i = 0; i < 2; i++) {
      node::SetBindIP(i == 0 ? std::optional(ip::make_address("127.0.0.2")) : std::nullopt);
      auto c = co_await t->Dial(5s, n, "example.org:443");
      if (!c.ok()) co_return std::make_pair(c.error().text(), std::string());
      auto [ec, peer] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      seen[i] = ec ? ec.message() : peer.remote_endpoint().address().to_string() + " / " + (*c)->localAddr();
      co_await (*c)->close();
    }
    co_return std::make_pair(seen[0], seen[1]);
  }());
  EXPECT_EQ(bound.rfind("127.0.0.2 / 127.0.0.2:", 0), 0u) << bound;
  EXPECT_EQ(unbound.rfind("127.0.0.1 / 127.0.0.1:", 0), 0u) << unbound;
}

TEST(BindIP, SwappedAsAWhole) {
  BindIPReset reset;
  EXPECT_FALSE(node::bindIP().has_value());
  const auto a = ip::make_address("192.0.2.10"), b = ip::make_address("2001:db8::77");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; i++) node::SetBindIP(i % 3 == 0 ? std::nullopt : std::optional(i % 3 == 1 ? a : b));
  });
  int odd = 0;
  for (int i = 0; i < 200000; i++) {
    auto v = node::bindIP();
    if (v && *v != a && *v != b) odd++;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(odd, 0);
  node::SetBindIP(a);
  EXPECT_EQ(node::bindIP(), a);
  node::SetBindIP(std::nullopt);
  EXPECT_FALSE(node::bindIP().has_value());
}

// The interface pin comes from whoever installed one (the platform, wired by the core): a dial
// with a bind address hands its socket and the address to it, and its error fails the dial.
TEST(VMessTransport, BindDeviceIsTheInstalledService) {
  BindIPReset reset;
  std::vector<std::string> calls;
  node::setBindDevice([&calls](int fd, const std::string& ip) {
    calls.push_back(ip + (fd >= 0 ? " fd" : " no-fd"));
    return Error("pin refused");
  });
  auto none = node::VMessTransport::clientFor(vmess_node());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->control) << "no bind address: nothing to pin";

  node::SetBindIP(ip::make_address("127.0.0.2"));
  auto err = run_task([]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    ip::tcp::acceptor acc(ex, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    auto n = vmess_node();
    n.address = "127.0.0.1";
    n.port = acc.local_endpoint().port();
    auto c = co_await (*node::For("vmess"))->Dial(5s, n, "example.org:443");
    co_return c.ok() ? std::string("dialled") : c.error().text();
  }());
  EXPECT_NE(err.find("pin refused"), std::string::npos) << err;
  EXPECT_EQ(calls, std::vector<std::string>{"127.0.0.2 fd"});

  // Removed again: the address alone is bound.
  node::setBindDevice(nullptr);
  auto plain = node::VMessTransport::clientFor(vmess_node());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->localIP, "127.0.0.2");
  EXPECT_FALSE(plain->control);
}

TEST(BindDevice, PinsTheSocketToTheAddressInterface) {
  struct Case {
    const char* ip;
    int family;
    const char* want_device;  // nullptr: an error is expected
    const char* want_error;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, "lo", nullptr},
      {"127.0.0.2", AF_INET, "lo", nullptr},  // served by lo although lo lists only 127.0.0.1
      {"::1", AF_INET6, "lo", nullptr},
      {"198.51.100.123", AF_INET, nullptr, "bind to device: no interface has address 198.51.100.123"},
      {"not-an-ip", AF_INET, nullptr, "bind to device: bad address \"not-an-ip\""},
  };
  for (const auto& c : cases) {
    int fd = ::socket(c.family, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    Error e = platform::bindToAddressDevice(fd, c.ip);
    if (c.want_device) {
      EXPECT_TRUE(e.ok()) << c.ip << ": " << e.text();
      char dev[IFNAMSIZ] = {};
      socklen_t len = sizeof dev;
      ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
      EXPECT_STREQ(dev, c.want_device) << c.ip;
    } else {
      EXPECT_EQ(e.text(), c.want_error);
    }
    ::close(fd);
  }
}
