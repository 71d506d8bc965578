// The owner of a loopback TCP peer, from the kernel's socket diagnostics (NETLINK_SOCK_DIAG):
// one request naming the exact four-tuple of the peer's socket, one answer carrying its uid.
#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace varkel::platform {
namespace {

// An address in the 16-byte IPv6 form; IPv4 as its mapped form ::ffff:a.b.c.d.
using Addr16 = std::array<uint8_t, 16>;

bool isMappedV4(const Addr16& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, sizeof kPrefix) == 0;
}

std::optional<Addr16> parseAddr(const std::string& text) {
  Addr16 out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

// The four 32-bit words of inet_diag_sockid for addr in family.
void putAddr(__be32 (&dst)[4], const Addr16& a, int family) {
  std::memset(dst, 0, sizeof dst);
  if (family == AF_INET) {
    std::memcpy(&dst[0], a.data() + 12, 4);
  } else {
    std::memcpy(dst, a.data(), 16);
  }
}

Addr16 getAddr(const __be32 (&src)[4], int family) {
  Addr16 out{};
  if (family == AF_INET) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &src[0], 4);
  } else {
    std::memcpy(out.data(), src, 16);
  }
  return out;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<uint32_t> uidFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v < '0' || *v > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long u = std::strtoull(v, &end, 10);
  // (uid_t)-1 is "no uid" to the kernel.
  if (errno != 0 || *end != '\0' || u >= 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(u);
}

}  // namespace

Result<uint32_t> peerSocketUid(const TcpConnTuple& conn, std::chrono::milliseconds timeout) {
  const std::string what = fmt::format("peer owner of {}:{}", conn.remoteIp, conn.remotePort);
  auto local = parseAddr(conn.localIp);
  auto remote = parseAddr(conn.remoteIp);
  if (!local || !remote) return makeError(what + ": bad address");
  // The kernel finds IPv4 peers (including dual-stack sockets talking IPv4) through its IPv4
  // tables, so a mapped address is asked for as plain IPv4.
  const bool v4 = isMappedV4(*local) && isMappedV4(*remote);
  const int family = v4 ? AF_INET : AF_INET6;

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its local end is our remote end, and the other way round.
  msg.req.id.idiag_sport = htons(conn.remotePort);
  msg.req.id.idiag_dport = htons(conn.localPort);
  putAddr(msg.req.id.idiag_src, *remote, family);
  putAddr(msg.req.id.idiag_dst, *local, family);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return makeError(what + ": netlink socket: " + std::strerror(errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return makeError(what + ": netlink send: " + std::strerror(errno));
  }
  // The kernel answers a single-socket request while the send runs, so the answer is normally
  // queued already; the wait only bounds a kernel that does not.
  pollfd p{fd.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
  if (ready < 0) return makeError(what + ": netlink poll: " + std::strerror(errno));
  if (ready == 0) return makeError(what + ": no answer from the kernel", ErrKind::kTimeout);

  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return makeError(what + ": netlink receive: " + std::strerror(errno));
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_seq != msg.nlh.nlmsg_seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == -ENOENT) return makeError(what + ": no such socket on this host");
      return makeError(what + ": " + std::strerror(-e->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel's lookup falls back to a listener on the port when no connection matches, and
    // reports sockets in TIME_WAIT (or closed by their program) with uid 0: only a connection
    // still held open, with exactly our tuple, names its owner.
    if (d->idiag_family != AF_INET && d->idiag_family != AF_INET6) continue;
    const bool sameTuple = getAddr(d->id.idiag_src, d->idiag_family) == *remote &&
                           getAddr(d->id.idiag_dst, d->idiag_family) == *local &&
                           d->id.idiag_sport == msg.req.id.idiag_sport && d->id.idiag_dport == msg.req.id.idiag_dport;
    if (!sameTuple) return makeError(what + ": no such socket on this host");
    const bool open =
        d->idiag_state == TCP_ESTABLISHED || d->idiag_state == TCP_FIN_WAIT1 || d->idiag_state == TCP_FIN_WAIT2;
    if (!open || d->idiag_inode == 0) {
      return makeError(fmt::format("{}: the peer's socket is no longer open (state {})", what, d->idiag_state));
    }
    return d->idiag_uid;
  }
  return makeError(what + ": malformed answer from the kernel");
}

std::vector<uint32_t> controlOwnerUids() {
  std::vector<uint32_t> out{static_cast<uint32_t>(::geteuid())};
  if (out[0] == 0) {
    auto asked = uidFromEnv("PKEXEC_UID");
    if (!asked) asked = uidFromEnv("SUDO_UID");
    if (asked && *asked != 0) out.push_back(*asked);
  } else {
    out.push_back(0);
  }
  return out;
}

}  // namespace varkel::platform
