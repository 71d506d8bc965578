// The rtnetlink requests global mode sends, read back with the kernel's own header macros, and the
// record a killed run leaves behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <map>

#include "platform/linux/rtnetlink.h"
#include "platform/linux/tun_record.h"

using namespace varkel::platform;

namespace {

using Attrs = std::map<int, std::vector<uint8_t>>;

// The netlink header, the family header of type H and the attributes after it.
template <class H>
struct Decoded {
  nlmsghdr hdr{};
  H body{};
  Attrs attrs;
};

template <class H>
Decoded<H> decode(const rtnl::Message& m) {
  Decoded<H> d;
  EXPECT_GE(m.size(), NLMSG_LENGTH(sizeof(H)));
  std::memcpy(&d.hdr, m.data(), sizeof d.hdr);
  EXPECT_EQ(d.hdr.nlmsg_len, m.size()) << "the length covers the whole message";
  EXPECT_EQ(m.size() % 4, 0u);
  std::memcpy(&d.body, m.data() + NLMSG_HDRLEN, sizeof(H));
  std::vector<uint8_t> copy(m);
  auto* h = reinterpret_cast<nlmsghdr*>(copy.data());
  auto* a = reinterpret_cast<rtattr*>(static_cast<uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(H)));
  int left = int(h->nlmsg_len) - int(NLMSG_LENGTH(sizeof(H)));
  for (; RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    auto* p = static_cast<uint8_t*>(RTA_DATA(a));
    EXPECT_EQ(d.attrs.count(a->rta_type), 0u) << "attribute " << a->rta_type << " twice";
    d.attrs[a->rta_type] = std::vector<uint8_t>(p, p + RTA_PAYLOAD(a));
  }
  EXPECT_EQ(left, 0) << "attributes fill the message exactly";
  return d;
}

std::vector<uint8_t> u32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

std::vector<uint8_t> addr(int family, const char* text) {
  std::vector<uint8_t> b(family == AF_INET ? 4 : 16);
  EXPECT_EQ(inet_pton(family, text, b.data()), 1);
  return b;
}

TEST(RtnlPrefix, ParsesNetworksAndHostsAndRejectsTheRest) {
  struct Case {
    const char* text;
    int family;  // 0: rejected
    int len;
    const char* shown;
  } cases[] = {
      {"0.0.0.0/1", AF_INET, 1, "0.0.0.0/1"},
      {"128.0.0.0/1", AF_INET, 1, "128.0.0.0/1"},
      {"10.111.222.1/24", AF_INET, 24, "10.111.222.1/24"},
      {"203.0.113.1", AF_INET, 32, "203.0.113.1/32"},
      {"8000::/1", AF_INET6, 1, "8000::/1"},
      {"fd0a:6fde::1/64", AF_INET6, 64, "fd0a:6fde::1/64"},
      {"2001:db8:1::1", AF_INET6, 128, "2001:db8:1::1/128"},
      {"1.2.3.4/33", 0, 0, ""},
      {"::/129", 0, 0, ""},
      {"1.2.3.4/", 0, 0, ""},
      {"1.2.3.4/-1", 0, 0, ""},
      {"1.2.3.4/1a", 0, 0, ""},
      {"1.2.3.4/0001", 0, 0, ""},
      {"resolver.lan", 0, 0, ""},
      {"fe80::1%eth0", 0, 0, ""},
      {"", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = rtnl::parsePrefix(c.text);
    if (c.family == 0) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->family, c.family);
    EXPECT_EQ(p->len, c.len);
    EXPECT_EQ(p->text(), c.shown);
  }
}

TEST(RtnlMessages, RoutesThroughTheAdapter) {
  struct Case {
    const char* dst;
    int family;
    uint8_t scope;
  } cases[] = {
      {"0.0.0.0/1", AF_INET, RT_SCOPE_LINK},
      {"203.0.113.1/32", AF_INET, RT_SCOPE_LINK},
      {"8000::/1", AF_INET6, RT_SCOPE_UNIVERSE},
      {"2001:db8:1::1/128", AF_INET6, RT_SCOPE_UNIVERSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    auto p = *rtnl::parsePrefix(c.dst);
    std::string host(c.dst, std::strchr(c.dst, '/'));

    auto add = decode<rtmsg>(rtnl::addRoute(41, 17, p, 1));
    EXPECT_EQ(add.hdr.nlmsg_type, RTM_NEWROUTE);
    EXPECT_EQ(add.hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL) << "never replaces a route";
    EXPECT_EQ(add.hdr.nlmsg_seq, 41u);
    EXPECT_EQ(add.body.rtm_family, c.family);
    EXPECT_EQ(add.body.rtm_dst_len, p.len);
    EXPECT_EQ(add.body.rtm_table, RT_TABLE_MAIN);
    EXPECT_EQ(add.body.rtm_protocol, RTPROT_BOOT);
    EXPECT_EQ(add.body.rtm_scope, c.scope);
    EXPECT_EQ(add.body.rtm_type, RTN_UNICAST);
    EXPECT_EQ(add.attrs, (Attrs{{RTA_DST, addr(c.family, host.c_str())}, {RTA_OIF, u32(17)}, {RTA_PRIORITY, u32(1)}}));

    // Removal names the same route on the same interface, whatever its scope and origin.
    auto del = decode<rtmsg>(rtnl::delRoute(42, 17, p, 1));
    EXPECT_EQ(del.hdr.nlmsg_type, RTM_DELROUTE);
    EXPECT_EQ(del.hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(del.hdr.nlmsg_seq, 42u);
    EXPECT_EQ(del.body.rtm_family, c.family);
    EXPECT_EQ(del.body.rtm_dst_len, p.len);
    EXPECT_EQ(del.body.rtm_table, RT_TABLE_MAIN);
    EXPECT_EQ(del.body.rtm_scope, RT_SCOPE_NOWHERE);
    EXPECT_EQ(del.body.rtm_protocol, 0);
    EXPECT_EQ(del.attrs, add.attrs);
  }
}

TEST(RtnlMessages, AdapterAddressesAndLink) {
  auto v4 = decode<ifaddrmsg>(rtnl::addAddress(3, 9, *rtnl::parsePrefix("10.111.222.1/24"), false));
  EXPECT_EQ(v4.hdr.nlmsg_type, RTM_NEWADDR);
  EXPECT_EQ(v4.hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  EXPECT_EQ(v4.hdr.nlmsg_seq, 3u);
  EXPECT_EQ(v4.body.ifa_family, AF_INET);
  EXPECT_EQ(v4.body.ifa_prefixlen, 24);
  EXPECT_EQ(v4.body.ifa_index, 9u);
  EXPECT_EQ(v4.body.ifa_flags, 0);
  EXPECT_EQ(v4.attrs,
            (Attrs{{IFA_LOCAL, addr(AF_INET, "10.111.222.1")}, {IFA_ADDRESS, addr(AF_INET, "10.111.222.1")}}));

  auto v6 = decode<ifaddrmsg>(rtnl::addAddress(4, 9, *rtnl::parsePrefix("fd0a:6fde::1/64"), true));
  EXPECT_EQ(v6.body.ifa_family, AF_INET6);
  EXPECT_EQ(v6.body.ifa_prefixlen, 64);
  EXPECT_EQ(v6.body.ifa_flags, IFA_F_NODAD);
  EXPECT_EQ(v6.attrs.at(IFA_LOCAL), addr(AF_INET6, "fd0a:6fde::1"));

  auto link = decode<ifinfomsg>(rtnl::setLinkUp(5, 9, 1400));
  EXPECT_EQ(link.hdr.nlmsg_type, RTM_NEWLINK);
  EXPECT_EQ(link.hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(link.body.ifi_index, 9);
  EXPECT_EQ(link.body.ifi_flags, unsigned(IFF_UP));
  EXPECT_EQ(link.body.ifi_change, unsigned(IFF_UP)) << "no other flag is touched";
  EXPECT_EQ(link.attrs, (Attrs{{IFLA_MTU, u32(1400)}}));
}

// One netlink message of the given type and sequence with a payload.
std::vector<uint8_t> nlmsg(uint16_t type, uint32_t seq, std::vector<uint8_t> payload) {
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  h.nlmsg_len = uint32_t(NLMSG_LENGTH(payload.size()));
  std::vector<uint8_t> out(NLMSG_SPACE(payload.size()), 0);
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, payload.data(), payload.size());
  return out;
}

std::vector<uint8_t> ack(uint32_t seq, int code) {
  nlmsgerr e{};
  e.error = code;
  std::vector<uint8_t> p(sizeof e);
  std::memcpy(p.data(), &e, sizeof e);
  return nlmsg(NLMSG_ERROR, seq, p);
}

std::vector<uint8_t> join(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RtnlAck, FindsTheAcknowledgementOfItsOwnRequest) {
  const auto other = nlmsg(RTM_NEWROUTE, 7, std::vector<uint8_t>(sizeof(rtmsg), 0));
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    std::optional<int> want;
  } cases[] = {
      {"success", ack(7, 0), 0},
      {"refusal", ack(7, -EEXIST), -EEXIST},
      {"after another message", join({other, ack(7, -EPERM)}), -EPERM},
      {"an earlier request's", ack(6, -EEXIST), std::nullopt},
      {"earlier then ours", join({ack(6, -EEXIST), ack(7, 0)}), 0},
      {"empty", {}, std::nullopt},
      {"cut short",
       [] {
         auto a = ack(7, 0);
         a.resize(NLMSG_HDRLEN + 2);
         return a;
       }(),
       std::nullopt},
      {"length past the end",
       [] {
         auto a = ack(7, 0);
         a[0] = 0xFF;
         return a;
       }(),
       std::nullopt},
      {"length below a header",
       [] {
         auto a = ack(7, 0);
         std::memset(a.data(), 0, 4);
         return a;
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtnl::ackOf(c.reply, 7), c.want);
  }
}

TEST(TunRecord, RoundTripsAndRefusesDamagedRecords) {
  TunRecord r;
  r.adapter = "Varkel";
  r.rpIface = "wlp2s0";
  r.rpBefore = 1;
  r.routes = {"192.168.1.1/32", "fd00::1/128"};
  const std::string text = formatTunRecord(r);
  EXPECT_EQ(text, "adapter Varkel\nrp_filter wlp2s0 1\nroute 192.168.1.1/32\nroute fd00::1/128\n");
  auto back = parseTunRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->adapter, "Varkel");
  EXPECT_EQ(back->rpIface, "wlp2s0");
  EXPECT_EQ(back->rpBefore, 1);
  EXPECT_EQ(back->routes, r.routes);
  auto rpOnly = parseTunRecord("adapter Varkel\nrp_filter eth0 0\n");
  ASSERT_TRUE(rpOnly);
  EXPECT_EQ(rpOnly->rpBefore, 0);
  EXPECT_TRUE(rpOnly->routes.empty());

  const char* damaged[] = {
      "",
      "\n\n",
      "adapter Varkel\nrp_filter ../../../../etc 1\n",  // would leave /proc/sys/net/ipv4/conf/
      "adapter Varkel\nrp_filter .. 1\n",
      "adapter Varkel\nrp_filter a/b 1\n",
      "adapter Varkel\nrp_filter averyveryverylongname 1\n",
      "adapter Varkel\nrp_filter eth0 3\n",
      "adapter Varkel\nrp_filter eth0 -1\n",
      "adapter Varkel\nrp_filter eth0\n",
      "adapter Varkel\nroute 192.168.1.1\n",
      "adapter Varkel\nroute router.lan/32\n",
      "adapter Varkel\nroute 192.168.1.1/32 extra\n",
      "route 192.168.1.1/32\n",  // routes without their adapter
      "adapter Varkel\nnameserver 192.168.1.1\n",
      "adapter ../x\n",
      "\x01\x02garbage",
  };
  for (const char* d : damaged) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(parseTunRecord(d));
  }
}

}  // namespace
