// SOCKS5 wire format: greeting, request and reply bytes, driven from scripted bytes.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/traffic/socks5.h"
#include "socks5_testconn.h"

namespace varkel {
namespace {

using traffic::socks5::ReplyCode;
using Outcome = traffic::socks5::RequestRead::Outcome;
using testing::bytes_of;
using testing::Script;

TEST(Socks5Reply, EveryReplyIsTenBytesWithZeroBoundAddress) {
  struct Case {
    ReplyCode code;
    std::array<uint8_t, 10> want;
  };
  const Case cases[] = {
      {ReplyCode::kSucceeded, {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {ReplyCode::kConnectionRefused, {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {ReplyCode::kCommandNotSupported, {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {ReplyCode::kAddressTypeNotSupported, {0x05, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(traffic::socks5::makeReply(c.code), c.want) << int(c.code);
  EXPECT_EQ(traffic::socks5::kMethodReply, (std::array<uint8_t, 2>{0x05, 0x00}));
}

TEST(Socks5Greeting, AcceptsAnyMethodListOfVersion5AndConsumesExactlyIt) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool ok;
  };
  const std::string after = "NEXT";  // the request that follows must stay unread
  const Case cases[] = {
      {"no-auth offered", {bytes_of({5, 1, 0}) + after}, true},
      {"only user/password offered", {bytes_of({5, 1, 2}) + after}, true},
      {"zero methods", {bytes_of({5, 0}) + after}, true},
      {"255 methods", {bytes_of({5, 255}) + std::string(255, '\x02') + after}, true},
      {"one byte per read", {bytes_of({5}), bytes_of({2}), bytes_of({0}), bytes_of({2}), after}, true},
      {"SOCKS4", {bytes_of({4, 1, 0, 80, 127, 0, 0, 1}) + after}, false},
      {"version 0", {bytes_of({0, 1, 0}) + after}, false},
      {"closed before version", {}, false},
      {"closed after version", {bytes_of({5})}, false},
      {"closed inside method list", {bytes_of({5, 3, 0, 1})}, false},
  };
  for (const auto& c : cases) {
    Script s(c.chunks);
    Error err = s.run(traffic::socks5::readGreeting(*s.conn));
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.text();
    if (c.ok) { EXPECT_EQ(s.conn->unread(), after) << c.name; }
    EXPECT_EQ(s.conn->written, "") << c.name << ": the reader never answers by itself";
  }
}

TEST(Socks5Request, ReadsEveryAddressType) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string host;
    uint16_t port;
    std::string target;
  };
  const Case cases[] = {
      {"ipv4", bytes_of({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}), "127.0.0.1", 8080, "127.0.0.1:8080"},
      {"ipv4 high bytes", bytes_of({5, 1, 0, 1, 255, 254, 10, 0, 0xff, 0xff}), "255.254.10.0", 65535,
       "255.254.10.0:65535"},
      {"domain", bytes_of({5, 1, 0, 3, 11}) + "example.org" + bytes_of({0x01, 0xbb}), "example.org", 443,
       "example.org:443"},
      {"domain kept as sent", bytes_of({5, 1, 0, 3, 12}) + "LocalHost.ÿ" + bytes_of({0, 80}), "LocalHost.ÿ", 80,
       "LocalHost.ÿ:80"},
      {"empty domain", bytes_of({5, 1, 0, 3, 0, 0, 80}), "", 80, ":80"},
      {"ipv6 loopback", bytes_of({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), "::1", 80,
       "[::1]:80"},
      {"ipv6 global", bytes_of({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0xbb}),
       "2001:db8::1", 443, "[2001:db8::1]:443"},
      {"ipv4-mapped ipv6 is dotted",
       bytes_of({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 10, 0, 22}), "192.168.1.10", 22,
       "192.168.1.10:22"},
      {"reserved byte not checked", bytes_of({5, 1, 0x7f, 1, 10, 0, 0, 5, 0, 80}), "10.0.0.5", 80, "10.0.0.5:80"},
      {"port zero", bytes_of({5, 1, 0, 1, 1, 2, 3, 4, 0, 0}), "1.2.3.4", 0, "1.2.3.4:0"},
  };
  for (const auto& c : cases) {
    // Whole, and split one byte per read: the reader must not depend on how bytes arrive.
    std::vector<std::string> bytewise;
    for (char ch : c.bytes) bytewise.emplace_back(1, ch);
    for (auto chunks : {std::vector<std::string>{c.bytes + "early"}, bytewise}) {
      Script s(chunks);
      traffic::socks5::RequestRead r = s.run(traffic::socks5::readRequest(*s.conn));
      ASSERT_EQ(r.outcome, Outcome::kOk) << c.name << ": " << r.err.text();
      EXPECT_EQ(r.request.host, c.host) << c.name;
      EXPECT_EQ(r.request.port, c.port) << c.name;
      EXPECT_EQ(r.request.target, c.target) << c.name;
      if (chunks.size() == 1) { EXPECT_EQ(s.conn->unread(), "early") << c.name << ": bytes after the request stay"; }
    }
  }
}

TEST(Socks5Request, RefusesUnsupportedCommandsVersionsAndAddressTypes) {
  struct Case {
    const char* name;
    std::string bytes;
    ReplyCode code;
  };
  const Case cases[] = {
      {"BIND", bytes_of({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), ReplyCode::kCommandNotSupported},
      {"UDP ASSOCIATE", bytes_of({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), ReplyCode::kCommandNotSupported},
      {"command 0", bytes_of({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}), ReplyCode::kCommandNotSupported},
      {"version 4 CONNECT", bytes_of({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), ReplyCode::kCommandNotSupported},
      // The command is checked before the address type.
      {"BIND with bad address type", bytes_of({5, 2, 0, 2}), ReplyCode::kCommandNotSupported},
      {"address type 2", bytes_of({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), ReplyCode::kAddressTypeNotSupported},
      {"address type 0", bytes_of({5, 1, 0, 0}), ReplyCode::kAddressTypeNotSupported},
      {"address type 255", bytes_of({5, 1, 0, 255}), ReplyCode::kAddressTypeNotSupported},
  };
  for (const auto& c : cases) {
    Script s({c.bytes});
    traffic::socks5::RequestRead r = s.run(traffic::socks5::readRequest(*s.conn));
    EXPECT_EQ(r.outcome, Outcome::kRefused) << c.name;
    EXPECT_EQ(r.refusal, c.code) << c.name;
  }
}

TEST(Socks5Request, UdpAssociateIsTakenOnlyWhenAskedFor) {
  const std::string request = bytes_of({5, 3, 0, 1, 127, 0, 0, 1, 0x30, 0x39});
  {
    Script s({request + "after"});
    traffic::socks5::RequestRead r = s.run(traffic::socks5::readRequest(*s.conn, true));
    ASSERT_EQ(r.outcome, Outcome::kOk) << r.err.text();
    EXPECT_EQ(r.request.command, traffic::socks5::kCmdUdpAssociate);
    EXPECT_EQ(r.request.target, "127.0.0.1:12345");
    EXPECT_EQ(s.conn->unread(), "after");
  }
  for (const std::string& other :
       {bytes_of({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), bytes_of({4, 3, 0, 1, 127, 0, 0, 1, 0, 80})}) {
    Script s({other});
    traffic::socks5::RequestRead r = s.run(traffic::socks5::readRequest(*s.conn, true));
    EXPECT_EQ(r.outcome, Outcome::kRefused);
    EXPECT_EQ(r.refusal, ReplyCode::kCommandNotSupported);
  }
  Script s({bytes_of({5, 1, 0, 1, 127, 0, 0, 1, 0, 80})});
  EXPECT_EQ(s.run(traffic::socks5::readRequest(*s.conn, true)).request.command, traffic::socks5::kCmdConnect);
}

TEST(Socks5Request, ClientClosingAnywhereEndsWithoutReply) {
  const std::string full = bytes_of({5, 1, 0, 3, 4}) + "host" + bytes_of({0, 80});
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    Script s({full.substr(0, cut)});
    traffic::socks5::RequestRead r = s.run(traffic::socks5::readRequest(*s.conn));
    EXPECT_EQ(r.outcome, Outcome::kClosed) << "cut at " << cut;
    EXPECT_FALSE(r.err.ok()) << "cut at " << cut;
  }
  const std::string v6 = bytes_of({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});  // no port
  Script s({v6});
  EXPECT_EQ(s.run(traffic::socks5::readRequest(*s.conn)).outcome, Outcome::kClosed);
}

TEST(Socks5Address, IPv6TextIsTheCanonicalForm) {
  struct Case {
    std::array<uint8_t, 16> addr;
    const char* want;
  };
  const Case cases[] = {
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e}, "fe80::21a:2bff:fe3c:4d5e"},
      // A single zero group is not compressed.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      // Equal runs: the first one is compressed.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      // The longer run wins even when it comes later.
      {{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, "0:0:1::1:0"},
      // The deprecated IPv4-compatible form stays hexadecimal.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
      // Only ::ffff:0:0/96 is IPv4-mapped.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 1, 2, 3, 4}, "::fffe:102:304"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, "127.0.0.1"},
      {{0xAB, 0xCD, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}, "abcd:f::1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(traffic::socks5::ipv6Text(c.addr), c.want);
}

}  // namespace
}  // namespace varkel
