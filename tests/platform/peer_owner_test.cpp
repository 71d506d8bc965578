// The owner of a loopback TCP peer as the kernel reports it, and the accounts the control API
// serves.
#include "platform/peer_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

using varkel::platform::controlOwnerUids;
using varkel::platform::peerSocketUid;
using varkel::platform::TcpConnTuple;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct End {
  std::string ip;
  uint16_t port = 0;
};

End endOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return {text, ntohs(a.sin_port)};
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return {text, ntohs(a.sin6_port)};
}

sockaddr_storage makeAddr(int family, const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
  }
  return ss;
}

socklen_t lenOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listener on an ephemeral port of ip; dualStack opens an IPv6 wildcard that also takes IPv4.
struct Listener {
  Fd fd;
  uint16_t port = 0;
};

std::optional<Listener> listenOn(int family, const char* ip, bool dualStack = false) {
  Listener l{Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  if (l.fd.get() < 0) return std::nullopt;
  if (family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  auto ss = makeAddr(family, ip, 0);
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), lenOf(ss)) != 0 || ::listen(l.fd.get(), 16) != 0) {
    return std::nullopt;
  }
  socklen_t len = sizeof ss;
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  l.port = endOf(ss).port;
  return l;
}

Fd connectTo(int family, const char* ip, uint16_t port) {
  Fd c(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto ss = makeAddr(family, ip, port);
  if (::connect(c.get(), reinterpret_cast<sockaddr*>(&ss), lenOf(ss)) != 0) c.reset();
  return c;
}

// The accepted side's view of its connection: what the control server hands to the lookup.
TcpConnTuple acceptedTuple(int accepted) {
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &ll);
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&remote), &rl);
  End l = endOf(local), r = endOf(remote);
  return {l.ip, l.port, r.ip, r.port};
}

Fd acceptOne(const Listener& l) {
  pollfd p{l.fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return Fd();
  return Fd(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

bool haveIPv6Loopback() { return listenOn(AF_INET6, "::1").has_value(); }

}  // namespace

// Our own connection through each kind of loopback listener the control address can give: the
// kernel names us, whichever family each end uses.
TEST(PeerOwner, NamesTheOwnerOfOurOwnLoopbackConnection) {
  struct Case {
    const char* name;
    int listenFamily;
    const char* listenIp;
    bool dualStack;
    int clientFamily;
    const char* dialIp;
  } cases[] = {
      {"IPv4 to IPv4", AF_INET, "127.0.0.1", false, AF_INET, "127.0.0.1"},
      {"IPv4 to a dual-stack listener (mapped tuple)", AF_INET6, "::", true, AF_INET, "127.0.0.1"},
      {"dual-stack client to IPv4", AF_INET, "127.0.0.1", false, AF_INET6, "::ffff:127.0.0.1"},
      {"IPv6 to IPv6", AF_INET6, "::1", false, AF_INET6, "::1"},
  };
  const bool v6 = haveIPv6Loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.listenIp) == "::1" && !v6) {
      std::printf("skipping %s: no IPv6 loopback here\n", c.name);
      continue;
    }
    auto l = listenOn(c.listenFamily, c.listenIp, c.dualStack);
    ASSERT_TRUE(l.has_value());
    Fd client = connectTo(c.clientFamily, c.dialIp, l->port);
    ASSERT_GE(client.get(), 0);
    Fd accepted = acceptOne(*l);
    ASSERT_GE(accepted.get(), 0);
    auto tuple = acceptedTuple(accepted.get());
    auto uid = peerSocketUid(tuple);
    ASSERT_TRUE(uid.ok()) << uid.error().text();
    EXPECT_EQ(*uid, static_cast<uint32_t>(::geteuid()));
  }
}

// The answer is the peer socket's owner, not ours: a child that became another account connects.
TEST(PeerOwner, NamesAnotherAccountsSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  auto l = listenOn(AF_INET, "127.0.0.1");
  ASSERT_TRUE(l.has_value());
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(hold[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    Fd c = connectTo(AF_INET, "127.0.0.1", l->port);
    if (c.get() < 0) ::_exit(4);
    char b;
    (void)::read(hold[0], &b, 1);  // keeps the connection until the parent has looked
    ::_exit(0);
  }
  ::close(hold[0]);
  Fd accepted = acceptOne(*l);
  ASSERT_GE(accepted.get(), 0);
  auto uid = peerSocketUid(acceptedTuple(accepted.get()));
  ::close(hold[1]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
  ASSERT_TRUE(uid.ok()) << uid.error().text();
  EXPECT_EQ(*uid, 65534u);
}

// Tuples that name no open connection are errors, never an owner.
TEST(PeerOwner, RefusesTuplesWithoutAnOpenConnection) {
  auto l = listenOn(AF_INET, "127.0.0.1");
  ASSERT_TRUE(l.has_value());
  // A port free a moment ago: nothing there at all.
  uint16_t unused;
  {
    auto probe = listenOn(AF_INET, "127.0.0.1");
    ASSERT_TRUE(probe.has_value());
    unused = probe->port;
  }
  struct Case {
    const char* name;
    TcpConnTuple tuple;
  } cases[] = {
      {"no socket has the tuple", {"127.0.0.1", l->port, "127.0.0.1", unused}},
      // The kernel's lookup falls back to the listener on the peer's port, which is not a peer.
      {"only a listener on the peer's port", {"127.0.0.1", unused, "127.0.0.1", l->port}},
      {"a host that is not this one", {"127.0.0.1", l->port, "192.0.2.7", 40000}},
      {"bad address text", {"127.0.0.1", l->port, "localhost", 40000}},
  };
  for (const auto& c : cases) {
    auto uid = peerSocketUid(c.tuple);
    EXPECT_FALSE(uid.ok()) << c.name << ": uid " << (uid.ok() ? *uid : 0);
  }
}

// A peer that closed its socket leaves it in the kernel without an owner (reported as uid 0, as if
// root): that must not read as root.
TEST(PeerOwner, RefusesAPeerThatAlreadyClosedItsSocket) {
  auto l = listenOn(AF_INET, "127.0.0.1");
  ASSERT_TRUE(l.has_value());
  Fd client = connectTo(AF_INET, "127.0.0.1", l->port);
  ASSERT_GE(client.get(), 0);
  Fd accepted = acceptOne(*l);
  ASSERT_GE(accepted.get(), 0);
  auto tuple = acceptedTuple(accepted.get());
  ASSERT_TRUE(peerSocketUid(tuple).ok());
  client.reset();
  // Wait for the FIN to arrive on our side.
  pollfd p{accepted.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  auto uid = peerSocketUid(tuple);
  EXPECT_FALSE(uid.ok()) << "uid " << (uid.ok() ? *uid : 0);
}

namespace {

// Runs fn in a child process (so the environment and the uid can change) and returns its exit code.
template <class F>
int inChild(F fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

using Uids = std::vector<uint32_t>;

}  // namespace

TEST(ControlOwners, TheProcessAccountRootAndWhoAskedForElevation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to try both a root and an unprivileged process";
  struct Case {
    const char* name;
    uid_t runAs;
    const char* pkexecUid;  // nullptr: unset
    const char* sudoUid;
    Uids want;
  } cases[] = {
      {"root alone", 0, nullptr, nullptr, {0}},
      {"root after pkexec", 0, "1000", nullptr, {0, 1000}},
      {"pkexec wins over sudo", 0, "1000", "1001", {0, 1000}},
      {"root after sudo", 0, nullptr, "1001", {0, 1001}},
      {"unreadable PKEXEC_UID falls back to SUDO_UID", 0, "10x0", "1001", {0, 1001}},
      {"negative and empty ids name nobody", 0, "-5", "", {0}},
      {"no-uid value names nobody", 0, "4294967295", nullptr, {0}},
      {"an unprivileged client ignores both", 65534, "1000", "1001", {65534, 0}},
  };
  for (const auto& c : cases) {
    int rc = inChild([&c] {
      ::unsetenv("PKEXEC_UID");
      ::unsetenv("SUDO_UID");
      if (c.pkexecUid) ::setenv("PKEXEC_UID", c.pkexecUid, 1);
      if (c.sudoUid) ::setenv("SUDO_UID", c.sudoUid, 1);
      if (c.runAs != 0 && (::setgid(c.runAs) != 0 || ::setuid(c.runAs) != 0)) return 2;
      return controlOwnerUids() == c.want ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << c.name;
  }
}
