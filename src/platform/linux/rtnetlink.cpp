#include "platform/linux/rtnetlink.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varkel::platform::rtnl {

namespace {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A request under construction: the netlink header, the fixed family header, then attributes,
// each aligned to 4 bytes as the kernel expects.
class Builder {
 public:
  Builder(uint16_t type, uint16_t flags, uint32_t seq, const void* family, std::size_t familySize) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = uint16_t(flags | NLM_F_REQUEST | NLM_F_ACK);
    h.nlmsg_seq = seq;
    append(&h, sizeof h);
    append(family, familySize);
  }
  void attr(uint16_t type, const void* data, std::size_t size) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = uint16_t(RTA_LENGTH(size));
    append(&a, sizeof a);
    append(data, size);
  }
  void attr32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
  Message done() {
    nlmsghdr h;
    std::memcpy(&h, m_.data(), sizeof h);
    h.nlmsg_len = uint32_t(m_.size());
    std::memcpy(m_.data(), &h, sizeof h);
    return std::move(m_);
  }

 private:
  void append(const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    m_.insert(m_.end(), p, p + size);
    m_.resize(NLMSG_ALIGN(m_.size()), 0);
  }
  Message m_;
};

Message route(uint16_t type, uint16_t flags, uint32_t seq, int ifindex, const Prefix& dst, uint32_t metric) {
  rtmsg r{};
  r.rtm_family = uint8_t(dst.family);
  r.rtm_dst_len = uint8_t(dst.len);
  r.rtm_table = RT_TABLE_MAIN;
  if (type == RTM_NEWROUTE) {
    r.rtm_protocol = RTPROT_BOOT;
    // A route through an interface alone reaches only what is on that link.
    r.rtm_scope = dst.family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    r.rtm_type = RTN_UNICAST;
  } else {
    r.rtm_scope = RT_SCOPE_NOWHERE;  // any scope matches on removal
  }
  Builder b(type, flags, seq, &r, sizeof r);
  b.attr(RTA_DST, dst.addr.data(), dst.addrSize());
  b.attr32(RTA_OIF, uint32_t(ifindex));
  b.attr32(RTA_PRIORITY, metric);
  return b.done();
}

}  // namespace

std::size_t Prefix::addrSize() const { return family == AF_INET ? 4 : 16; }

std::string Prefix::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(family, addr.data(), buf, sizeof buf) == nullptr) return "?";
  return std::string(buf) + "/" + std::to_string(len);
}

std::optional<Prefix> parsePrefix(const std::string& text) {
  std::string host = text;
  int len = -1;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    host = text.substr(0, slash);
    std::string n = text.substr(slash + 1);
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    len = std::stoi(n);
  }
  Prefix p;
  if (inet_pton(AF_INET, host.c_str(), p.addr.data()) == 1) {
    p.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), p.addr.data()) == 1) {
    p.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  const int max = int(p.addrSize()) * 8;
  if (len > max) return std::nullopt;
  p.len = len < 0 ? max : len;
  return p;
}

Message addAddress(uint32_t seq, int ifindex, const Prefix& p, bool noDad) {
  ifaddrmsg a{};
  a.ifa_family = uint8_t(p.family);
  a.ifa_prefixlen = uint8_t(p.len);
  a.ifa_scope = RT_SCOPE_UNIVERSE;
  a.ifa_index = uint32_t(ifindex);
  if (noDad) a.ifa_flags = IFA_F_NODAD;
  Builder b(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, seq, &a, sizeof a);
  b.attr(IFA_LOCAL, p.addr.data(), p.addrSize());
  b.attr(IFA_ADDRESS, p.addr.data(), p.addrSize());
  return b.done();
}

Message setLinkUp(uint32_t seq, int ifindex, uint32_t mtu) {
  ifinfomsg i{};
  i.ifi_family = AF_UNSPEC;
  i.ifi_index = ifindex;
  i.ifi_flags = IFF_UP;
  i.ifi_change = IFF_UP;
  Builder b(RTM_NEWLINK, 0, seq, &i, sizeof i);
  b.attr32(IFLA_MTU, mtu);
  return b.done();
}

Message addRoute(uint32_t seq, int ifindex, const Prefix& dst, uint32_t metric) {
  return route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, seq, ifindex, dst, metric);
}

Message delRoute(uint32_t seq, int ifindex, const Prefix& dst, uint32_t metric) {
  return route(RTM_DELROUTE, 0, seq, ifindex, dst, metric);
}

std::optional<int> ackOf(std::span<const uint8_t> reply, uint32_t seq) {
  std::size_t at = 0;
  while (reply.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, reply.data() + at, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > reply.size() - at) return std::nullopt;
    if (h.nlmsg_type == NLMSG_ERROR && h.nlmsg_seq == seq) {
      if (h.nlmsg_len < NLMSG_LENGTH(sizeof(int))) return std::nullopt;
      int code = 0;
      std::memcpy(&code, reply.data() + at + NLMSG_HDRLEN, sizeof code);
      return code > 0 ? -code : code;
    }
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
  return std::nullopt;
}

Rtnl::Rtnl() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) {
    openError_ = Error("rtnetlink socket: " + errnoText(errno));
    return;
  }
  // A kernel that never answers cannot hold the caller: every wait for an acknowledgement is bounded.
  timeval tv{5, 0};
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    openError_ = Error("rtnetlink bind: " + errnoText(errno));
    ::close(fd_);
    fd_ = -1;
  }
}

Rtnl::~Rtnl() {
  if (fd_ >= 0) ::close(fd_);
}

Error Rtnl::request(const Message& m, uint32_t seq) {
  if (fd_ < 0) return openError_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Error("rtnetlink send: " + errnoText(errno));
  }
  std::vector<uint8_t> buf(16384);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("rtnetlink receive: " + errnoText(errno));
    }
    // Other messages (an acknowledgement of an earlier request that timed out) are passed over.
    if (auto code = ackOf(std::span<const uint8_t>(buf.data(), std::size_t(n)), seq)) {
      if (*code == 0) return Error();
      return Error(errnoText(-*code));
    }
  }
}

}  // namespace varkel::platform::rtnl
