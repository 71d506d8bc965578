// The SOCKS5 UDP request header: every address form read and written, fragments reported, and
// every malformed header a clear error.
#include <gtest/gtest.h>

#include <string>

#include "lib/base/bytes.h"
#include "lib/protocol/protocol.h"

using namespace varkel;
using namespace varkel::protocol;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes kIPv6Loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kIPv4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};

}  // namespace

TEST(Socks5Udp, DecodesEveryAddressForm) {
  struct Case {
    const char* name;
    Bytes packet;
    uint8_t frag, atyp;
    const char* host;
    uint16_t port;
    const char* target;
    Bytes data;
  };
  const Case cases[] = {
      {"ipv4 with data", cat({{0, 0, 0, 1, 192, 0, 2, 1, 0, 53}, text("hi")}), 0, 1, "192.0.2.1", 53, "192.0.2.1:53",
       text("hi")},
      {"ipv6, empty data", cat({{0, 0, 0, 4}, kIPv6Loop, {0x01, 0xBB}}), 0, 4, "::1", 443, "[::1]:443", {}},
      {"ipv4-mapped ipv6 reads as ipv4", cat({{0, 0, 0, 4}, kIPv4Mapped, {0, 80}, text("x")}), 0, 4, "192.0.2.1", 80,
       "192.0.2.1:80", text("x")},
      {"domain", cat({{0, 0, 0, 3, 11}, text("example.org"), {0x1F, 0x90}, text("data")}), 0, 3, "example.org", 8080,
       "example.org:8080", text("data")},
      {"ipv6 in RFC 5952 form, never the IPv4-compatible one",
       cat({{0, 0, 0, 4}, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x0B}, {0, 1}}),
       0,
       4,
       "2001:db8::a0b",
       1,
       "[2001:db8::a0b]:1",
       {}},
      {"ipv6 ::1.2.3.4 spelled as hex groups",
       cat({{0, 0, 0, 4}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, {0, 2}}),
       0,
       4,
       "::102:304",
       2,
       "[::102:304]:2",
       {}},
      {"fragment reported", cat({{0, 0, 1, 1, 10, 0, 0, 1, 0, 7}, text("frag")}), 1, 1, "10.0.0.1", 7, "10.0.0.1:7",
       text("frag")},
      {"reserved bytes not checked",
       {0xAB, 0xCD, 0, 1, 127, 0, 0, 1, 0xFF, 0xFF},
       0,
       1,
       "127.0.0.1",
       65535,
       "127.0.0.1:65535",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = decodeSocks5Udp(tc.packet);
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->frag, tc.frag);
    EXPECT_EQ(d->atyp, tc.atyp);
    EXPECT_EQ(d->host, tc.host);
    EXPECT_EQ(d->port, tc.port);
    EXPECT_EQ(d->target, tc.target);
    ASSERT_LE(d->dataOffset, tc.packet.size());
    EXPECT_EQ(Bytes(tc.packet.begin() + std::ptrdiff_t(d->dataOffset), tc.packet.end()), tc.data);
  }
}

TEST(Socks5Udp, MalformedHeadersAreClearErrors) {
  struct Case {
    const char* name;
    Bytes packet;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "socks5 udp: truncated header (0 bytes)"},
      {"no address type", {0, 0, 0}, "socks5 udp: truncated header (3 bytes)"},
      {"ipv4 address cut", {0, 0, 0, 1, 192, 0, 2}, "socks5 udp: truncated header (7 bytes)"},
      {"ipv4 port cut", {0, 0, 0, 1, 192, 0, 2, 1, 0}, "socks5 udp: truncated header (9 bytes)"},
      {"ipv6 cut", cat({{0, 0, 0, 4}, kIPv6Loop, {1}}), "socks5 udp: truncated header (21 bytes)"},
      {"domain without its length", {0, 0, 0, 3}, "socks5 udp: truncated header (4 bytes)"},
      {"domain cut", cat({{0, 0, 0, 3, 11}, text("example")}), "socks5 udp: truncated header (12 bytes)"},
      {"domain port cut", cat({{0, 0, 0, 3, 1}, text("a"), {0}}), "socks5 udp: truncated header (7 bytes)"},
      {"zero-length domain", {0, 0, 0, 3, 0, 0, 53}, "socks5 udp: empty domain name"},
      {"address type 0", {0, 0, 0, 0, 1, 2, 3, 4, 0, 53}, "socks5 udp: bad address type 0"},
      {"address type 2", {0, 0, 0, 2, 1, 2, 3, 4, 0, 53}, "socks5 udp: bad address type 2"},
      {"address type 255", {0, 0, 0, 0xFF}, "socks5 udp: bad address type 255"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = decodeSocks5Udp(tc.packet);
    ASSERT_FALSE(d.ok()) << "decoded as " << d->target;
    EXPECT_EQ(d.error().text(), tc.error);
  }
}

TEST(Socks5Udp, EncodesEveryAddressFormAndReadsBack) {
  struct Case {
    std::string host;
    uint16_t port;
    Bytes header;  // empty when the host is refused
    const char* error;
    const char* readBack;  // the host the header decodes to
  };
  const std::string longest(255, 'a');
  const Case cases[] = {
      {"192.0.2.1", 53, {0, 0, 0, 1, 192, 0, 2, 1, 0, 53}, "", "192.0.2.1"},
      {"::1", 443, cat({{0, 0, 0, 4}, kIPv6Loop, {0x01, 0xBB}}), "", "::1"},
      {"::ffff:192.0.2.1", 80, {0, 0, 0, 1, 192, 0, 2, 1, 0, 80}, "", "192.0.2.1"},
      {"example.org", 8080, cat({{0, 0, 0, 3, 11}, text("example.org"), {0x1F, 0x90}}), "", "example.org"},
      {"fe80::1%eth0", 1, cat({{0, 0, 0, 3, 12}, text("fe80::1%eth0"), {0, 1}}), "", "fe80::1%eth0"},
      {longest, 9, cat({{0, 0, 0, 3, 255}, text(longest), {0, 9}}), "", longest.c_str()},
      {"", 53, {}, "socks5 udp: empty domain name", ""},
      {std::string(256, 'a'), 53, {}, "socks5 udp: domain name too long (256 bytes)", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host.substr(0, 20));
    auto h = encodeSocks5UdpHeader(tc.host, tc.port);
    if (tc.header.empty()) {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().text(), tc.error);
      continue;
    }
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(*h, tc.header);
    EXPECT_LE(h->size(), kSocks5UdpMaxHeader);
    Bytes packet = cat({*h, text("payload")});
    auto d = decodeSocks5Udp(packet);
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->host, tc.readBack);
    EXPECT_EQ(d->port, tc.port);
    EXPECT_EQ(d->frag, 0);
    EXPECT_EQ(d->dataOffset, h->size());
  }
}
