// Node choice, lock messages and the address rules of connection control.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "core/connection/connection.h"
#include "platform/kill_switch.h"
#include "platform/system.h"

using namespace varkel;
using namespace varkel::connection;
using protocol::NodeDescriptor;
using namespace std::chrono_literals;

namespace {
NodeDescriptor node(const char* id, json extra = json::object()) {
  NodeDescriptor n;
  n.id = id;
  n.protocol = "vmess";
  n.extra = std::move(extra);
  return n;
}
connection::ProbeRes ok(std::size_t i, int ms) { return ProbeRes{i, std::chrono::milliseconds(ms)}; }
connection::ProbeRes down(std::size_t i) { return ProbeRes{i, std::nullopt}; }
}  // namespace

TEST(AutoPick, PrefersFastLightlyLoadedThenFastestThenLightest) {
  std::vector<NodeDescriptor> c = {node("busy", {{"load", 95}}), node("light", {{"load", 30}}),
                                   node("dead", {{"weight", 0}})};
  struct Case {
    const char* name;
    std::vector<connection::ProbeRes> arrivals;
    std::size_t want;
  } cases[] = {
      {"A: fastest with load <= 90", {ok(0, 40), ok(1, 80), down(2)}, 1},
      {"B: only the loaded node answers", {ok(0, 40), down(1), down(2)}, 0},
      {"C: nothing answers, smallest weight", {down(0), down(1), down(2)}, 2},
  };
  for (const auto& k : cases) EXPECT_EQ(pickFromProbes(c, k.arrivals), k.want) << k.name;

  // Equal weights (both absent, 2^30): the first to report wins.
  std::vector<NodeDescriptor> same = {node("x"), node("y")};
  EXPECT_EQ(connection::pickFromProbes(same, {down(1), down(0)}), 1u);
  // Equal rtt: the first arrival wins.
  EXPECT_EQ(connection::pickFromProbes(same, {ok(1, 10), ok(0, 10)}), 1u);
}

TEST(AutoPick, LoadAndWeightReading) {
  EXPECT_EQ(connection::nodeLoad(node("f", {{"load", 90.7}})), 90);  // cut, so it qualifies for A
  EXPECT_EQ(connection::nodeLoad(node("s", {{"load", "80"}})), std::nullopt);
  EXPECT_EQ(connection::nodeLoad(node("n")), std::nullopt);
  EXPECT_EQ(connection::nodeWeight(node("w", {{"weight", 3.9}})), 3);
  EXPECT_EQ(connection::nodeWeight(node("w", {{"weight", 7}})), 7);
  EXPECT_EQ(connection::nodeWeight(node("w", {{"weight", -1}})), int64_t{1} << 30);
  EXPECT_EQ(connection::nodeWeight(node("w", {{"weight", "1"}})), int64_t{1} << 30);
  std::vector<NodeDescriptor> c = {node("busy", {{"load", 95}}), node("f", {{"load", 90.7}})};
  EXPECT_EQ(connection::pickFromProbes(c, {ok(0, 10), ok(1, 50)}), 1u);
}

TEST(AutoPick, ProbesRealListeners) {
  // One candidate listens on loopback, the other port is closed: the reachable one is picked.
  asio::io_context io;
  asio::ip::tcp::acceptor open(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t closedPort;
  {
    asio::ip::tcp::acceptor tmp(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = tmp.local_endpoint().port();
  }
  NodeDescriptor a = node("closed", {{"weight", 0}});
  a.address = "127.0.0.1";
  a.port = closedPort;
  NodeDescriptor b = node("open");
  b.address = "127.0.0.1";
  b.port = open.local_endpoint().port();
  auto fut = asio::co_spawn(io, connection::autoPickNode({a, b}, 1000ms), asio::use_future);
  io.run_for(10s);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(fut.get().id, "open");
}

TEST(NodeLock, Messages) {
  NodeDescriptor withUUID = node("a");
  withUUID.uuid = "u";
  EXPECT_EQ(connection::nodeLockMsg(withUUID), "");
  EXPECT_EQ(connection::nodeLockMsg(node("dyn", {{"available", true}, {"dynamic", true}})), "");
  EXPECT_EQ(connection::nodeLockMsg(node("vip", {{"lock", "vip"}})), "该节点仅限 VIP 会员使用，请购买VIP会员");
  EXPECT_EQ(connection::nodeLockMsg(node("vip2", {{"is_vip", true}})), "该节点仅限 VIP 会员使用，请购买VIP会员");
  EXPECT_EQ(connection::nodeLockMsg(node("none")), "您已经没有时长，请购买VIP会员");
  EXPECT_EQ(connection::nodeLockMsg(node("typed", {{"available", "yes"}, {"dynamic", 1}})),
            "您已经没有时长，请购买VIP会员");
}

TEST(Addresses, DNSUpstreamAndSocks5Rules) {
  EXPECT_EQ(connection::normalizeDNSUpstream("1.1.1.1"), "1.1.1.1:53");
  EXPECT_EQ(connection::normalizeDNSUpstream("[2001:db8::1]:5353"), "[2001:db8::1]:5353");
  EXPECT_EQ(connection::normalizeDNSUpstream("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(connection::normalizeDNSUpstream("9.9.9.9:"), "9.9.9.9:53");  // a trailing colon names no port

  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"127.0.0.1:1080", ""},
      {"127.0.0.1:65535", ""},
      {"localhost:1080", "只能使用本机地址 127.0.0.1，避免被局域网访问"},
      {"0.0.0.0:1080", "只能使用本机地址 127.0.0.1，避免被局域网访问"},
      {"127.0.0.1:80", "端口范围为 1024-65535"},
      {"127.0.0.1:65536", "端口范围为 1024-65535"},
      {"127.0.0.1:x", "端口范围为 1024-65535"},
      {"127.0.0.1", "地址格式应为 127.0.0.1:端口"},
      {"::1:1080", "地址格式应为 127.0.0.1:端口"},
      // The standard split: brackets are allowed around any host and removed.
      {"[127.0.0.1]:1080", ""},
      {"[::1]:1080", "只能使用本机地址 127.0.0.1，避免被局域网访问"},
      {"[127.0.0.1:1080", "地址格式应为 127.0.0.1:端口"},
      {"127.0.0.1]:1080", "地址格式应为 127.0.0.1:端口"},
  };
  for (const auto& c : cases) EXPECT_EQ(connection::validSocks5Addr(c.addr), c.want) << c.addr;
}

TEST(KillSwitch, FirewallMarkAndWhenTheTableIsWanted) {
  config::Config c;
  EXPECT_EQ(*connection::firewallMark(c), platform::kDefaultFirewallMark);  // 0 in the file: the default
  c.FirewallMark = 0x10;
  EXPECT_EQ(*connection::firewallMark(c), 0x10u);
  c.FirewallMark = 0xffffffffULL;
  EXPECT_EQ(*connection::firewallMark(c), 0xffffffffu);
  c.FirewallMark = 0x100000000ULL;
  auto bad = connection::firewallMark(c);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "kill switch: firewall_mark 4294967296 is out of range (1 to 4294967295)");

  // Only block_outside in global mode on an elevated process wants the table.
  config::Config w;
  w.BlockOutside = true;
  w.Mode = "tun";
  EXPECT_EQ(connection::killSwitchWanted(w), platform::isElevated());
  w.Mode = "socks";
  EXPECT_FALSE(connection::killSwitchWanted(w));
  w.Mode = "tun";
  w.BlockOutside = false;
  EXPECT_FALSE(connection::killSwitchWanted(w));
}
