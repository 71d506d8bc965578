#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "platform/desktop_user.h"
#include "platform/system.h"
#include "platform/tun.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::platform;
using varkel::testing::read_file_text;
using varkel::testing::TempDir;
using namespace std::chrono_literals;

TEST(RunCommand, StatusOutputTimeoutAndMissingProgram) {
  auto ok = runCommand({"/bin/sh", "-c", "echo hi; echo there >&2; exit 4"});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->status, 4);
  EXPECT_NE(ok->output.find("hi"), std::string::npos);
  EXPECT_NE(ok->output.find("there"), std::string::npos);

  // Arguments are passed as they are, never through a shell.
  auto lit = runCommand({"echo", "$(id)", ";", "x"});
  ASSERT_TRUE(lit.ok());
  EXPECT_EQ(lit->output, "$(id) ; x\n");

  auto slow = runCommand({"sleep", "10"}, 200ms);
  EXPECT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().timeout());

  auto missing = runCommand({"varkel-no-such-program"});
  EXPECT_FALSE(missing.ok());
}

TEST(SystemProxy, BypassListHasThirtyOneEntriesInOrder) {
  auto l = proxyBypassList();
  ASSERT_EQ(l.size(), 31u);
  EXPECT_EQ(l[0], "localhost");
  EXPECT_EQ(l[1], "127.*");
  EXPECT_EQ(l[2], "10.*");
  EXPECT_EQ(l[3], "172.16.*");
  EXPECT_EQ(l[18], "172.31.*");
  EXPECT_EQ(l[19], "192.168.*");
  for (int i = 20; i < 30; i += 2) EXPECT_EQ("*." + l[i], l[i + 1]);
  EXPECT_EQ(l[30], "<local>");
}

TEST(Elevation, ExecutablePathAndElevationAreReadable) {
  auto p = executablePath();
  ASSERT_TRUE(p.ok());
  EXPECT_NE(p->find("platform_test"), std::string::npos);
  // As root the process is elevated; the unelevated case is covered by the service tests that
  // run the client as an unprivileged user.
  if (geteuid() == 0) { EXPECT_TRUE(isElevated()); }
}

// A stand-in for pkexec first on PATH: it records the arguments it was given, one per line, and
// then does what the real one does on consent (runs the program) or on a dismissed prompt (exit
// status 126).
class PkexecStandIn {
 public:
  explicit PkexecStandIn(bool consent) {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_.file("args") + "'\n";
    // The program runs with a duration instead of its own flags, so that it stays up long enough
    // to be seen and then ends by itself.
    script += consent ? "exec \"$1\" 3\n" : "exit 126\n";
    std::ofstream(dir_.file("pkexec")) << script;
    ::chmod(dir_.file("pkexec").c_str(), 0755);
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~PkexecStandIn() { ::setenv("PATH", oldPath_.c_str(), 1); }
  std::string args() const { return read_file_text(dir_.file("args")); }

 private:
  TempDir dir_;
  std::string oldPath_;
};

TEST(Elevation, RelaunchRunsPkexecOnTheAbsoluteProgramWithTheConfigPath) {
  char real[PATH_MAX];
  ASSERT_NE(::realpath("/bin/sleep", real), nullptr);
  const std::string cfg = "/home/someone/.config/Varkel/my settings.json";
  {
    PkexecStandIn pk(true);
    Error err = relaunchElevated(real, cfg);
    EXPECT_FALSE(err) << err.text();
    // The path and the configuration file, as separate words (the blank stays inside).
    EXPECT_EQ(pk.args(), std::string(real) + "\n-c\n" + cfg + "\n");
  }
  {
    PkexecStandIn pk(false);
    Error err = relaunchElevated(real, cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "pkexec failed (126)");
  }
  {
    // polkit matches its action by absolute path: a relative one never reaches pkexec.
    PkexecStandIn pk(true);
    EXPECT_TRUE(relaunchElevated("varkel-client", cfg));
    EXPECT_EQ(pk.args(), "");
  }
}

// Sets or clears environment variables for one scope.
class EnvScope {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DesktopUser, AnElevatedCopyWorksInTheHomeOfTheUserWhoAskedForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the elevated case needs root";
  struct passwd* nobody = ::getpwuid(65534);
  if (nobody == nullptr) GTEST_SKIP() << "no account with uid 65534 on this machine";
  const std::string home = nobody->pw_dir;
  struct Case {
    const char* name;
    const char* pkexecUid;
    const char* sudoUid;
    bool elevatedFor;
  } cases[] = {
      {"pkexec", "65534", nullptr, true},
      {"sudo", nullptr, "65534", true},
      {"pkexec wins over sudo", "65534", "0", true},
      {"root asked for itself", "0", nullptr, false},
      {"no caller named", nullptr, nullptr, false},
      {"garbage", "65534x", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope env;
    env.set("PKEXEC_UID", c.pkexecUid);
    env.set("SUDO_UID", c.sudoUid);
    env.set("XDG_CONFIG_HOME", "/tmp/root-config");
    env.set("XDG_STATE_HOME", "/tmp/root-state");
    DesktopUser u = desktopUser();
    EXPECT_EQ(u.elevatedFor, c.elevatedFor);
    auto autostart = userAutostartDir();
    auto state = userStateDir();
    ASSERT_TRUE(autostart.ok() && state.ok());
    if (c.elevatedFor) {
      EXPECT_EQ(u.uid, 65534u);
      EXPECT_EQ(u.gid, nobody->pw_gid);
      // root's XDG variables are not the user's folders.
      EXPECT_EQ(*autostart, home + "/.config/autostart");
      EXPECT_EQ(*state, home + "/.local/state");
    } else {
      EXPECT_EQ(u.uid, 0u);
      EXPECT_EQ(*autostart, "/tmp/root-config/autostart");
      EXPECT_EQ(*state, "/tmp/root-state");
    }
  }
}

// Run by the test below in the copy runSelfAsUser starts: reports who and where the copy is.
TEST(RunSelfAsUser, DISABLED_Probe) {
  std::string in;
  char c;
  while (::read(0, &c, 1) == 1) in += c;
  if (in == "sleep") ::sleep(30);
  std::vector<gid_t> groups(64);
  int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  std::string fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    // The iterator's own descriptor (on /proc) was not there at exec.
    char link[PATH_MAX] = {};
    if (fd > 2 && ::readlink(e.path().c_str(), link, sizeof link - 1) > 0 &&
        std::string(link).rfind("/proc/", 0) == 0) {
      continue;
    }
    fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  }
  auto var = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(name) + "=" + (v != nullptr ? v : "<unset>");
  };
  char cwd[PATH_MAX] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '?';
  std::printf("probe: uid=%u/%u gid=%u/%u groups=%s fds=%s stdin=%s cwd=%s %s %s %s %s %s %s\n", ::getuid(),
              ::geteuid(), ::getgid(), ::getegid(),
              n == 1 ? std::to_string(groups[0]).c_str() : std::to_string(n).c_str(), fds.c_str(), in.c_str(), cwd,
              var("HOME").c_str(), var("XDG_RUNTIME_DIR").c_str(), var("DBUS_SESSION_BUS_ADDRESS").c_str(),
              var("XDG_CONFIG_HOME").c_str(), var("VARKEL_BYPASS_DOMAINS").c_str(), var("SECRET_OF_ROOT").c_str());
  std::fflush(stdout);
}

std::string probeLine(const std::string& out) {
  auto at = out.find("probe: ");
  if (at == std::string::npos) return "";
  return out.substr(at + 7, out.find('\n', at) - at - 7);
}

TEST(RunSelfAsUser, TheCopyRunsAsTheUserWithTheUsersSessionAndNothingOfTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another account needs root";
  struct passwd* nobody = ::getpwuid(65534);
  if (nobody == nullptr) GTEST_SKIP() << "no account with uid 65534 on this machine";
  EnvScope env;
  env.set("PKEXEC_UID", "65534");
  env.set("XDG_CONFIG_HOME", "/tmp/root-config");
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/root-bus");
  env.set("VARKEL_BYPASS_DOMAINS", "x.example");
  env.set("SECRET_OF_ROOT", "s3cret");
  DesktopUser u = desktopUser();
  ASSERT_TRUE(u.elevatedFor);
  // A descriptor this process leaves open across exec must not reach the user's program.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::vector<std::string> probe = {"--gtest_filter=RunSelfAsUser.DISABLED_Probe",
                                          "--gtest_also_run_disabled_tests"};
  auto r = runSelfAsUser(u, probe, "hello", 10s);
  ::close(leaked);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 0) << r->out << r->err;
  const std::string gid = std::to_string(nobody->pw_gid);
  EXPECT_EQ(probeLine(r->out), "uid=65534/65534 gid=" + gid + "/" + gid + " groups=" + gid +
                                   " fds=0,1,2 stdin=hello cwd=/ HOME=" + nobody->pw_dir +
                                   " XDG_RUNTIME_DIR=/run/user/65534"
                                   " DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus"
                                   " XDG_CONFIG_HOME=<unset> VARKEL_BYPASS_DOMAINS=x.example SECRET_OF_ROOT=<unset>")
      << r->out;

  // A copy that does not answer is ended at the time-out.
  auto t0 = std::chrono::steady_clock::now();
  auto slow = runSelfAsUser(u, probe, "sleep", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().timeout()) << slow.error().text();

  DesktopUser root = u;
  root.uid = 0;
  EXPECT_FALSE(runSelfAsUser(root, probe, "", 10s).ok());
}

TEST(NameServers, OnlyServersReachableThroughAnInterfaceAreRecorded) {
  struct Case {
    const char* name;
    std::string resolvConf, resolvedConf;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain servers, IPv6 and junk skipped",
       "# c\nnameserver 192.0.2.1\nnameserver 2001:db8::1\nnameserver\nsearch x\nnameserver 192.0.2.2 # b\n",
       "nameserver 198.51.100.1\n",
       {"192.0.2.1", "192.0.2.2"}},
      {"a local stub: the resolver's upstreams",
       "nameserver 127.0.0.53\noptions edns0\n",
       "nameserver 198.51.100.1\nnameserver 127.0.0.1\nnameserver 198.51.100.2\n",
       {"198.51.100.1", "198.51.100.2"}},
      {"a stub and a real server: the real one",
       "nameserver 127.0.0.1\nnameserver 192.0.2.9\n",
       "nameserver 198.51.100.1\n",
       {"192.0.2.9"}},
      {"a stub without an upstream list", "nameserver 127.0.0.53\n", "", {}},
      {"no file", "", "", {}},
  };
  for (const auto& c : cases) {
    varkel::testing::TempDir dir;
    if (!c.resolvConf.empty()) std::ofstream(dir.file("resolv.conf")) << c.resolvConf;
    if (!c.resolvedConf.empty()) std::ofstream(dir.file("resolved.conf")) << c.resolvedConf;
    EXPECT_EQ(systemNameServers(dir.file("resolv.conf"), dir.file("resolved.conf")), c.want) << c.name;
  }
}

// Which interface the client's own connections leave through in global mode, in a network
// namespace of this test's own (the test thread moves into it and back): veth ends stand in for a
// bridge listed first, an interface named like the adapter, one with only a link-local address,
// and the interface of the default route.
TEST(PhysicalInterface, TheDefaultRouteWinsAndTheAdapterAndLinkLocalAreSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(home);
    GTEST_SKIP() << "cannot make a network namespace here";
  }
  auto ip = [](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto r = runCommand(args, 10s);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->status, 0) << r->output;
  };
  auto link = [&](const std::string& name, const std::string& cidr) {
    ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
    ip({"link", "set", name, "up"});
    ip({"addr", "add", cidr, "dev", name});
  };
  link("br0", "10.9.9.1/24");
  link("Varkel2", "10.20.0.1/24");
  link("lnk0", "169.254.7.7/16");
  link("wan0", "192.0.2.2/24");
  ip({"route", "add", "default", "via", "192.0.2.1", "dev", "wan0"});

  struct Step {
    const char* name;
    std::vector<std::string> before;  // an ip command, or nothing
    std::string want;                 // "iface ip", or the error
  };
  const std::vector<Step> steps = {
      {"the default route's interface, not the first one listed", {}, "wan0 192.0.2.2"},
      {"without a default route: the first usable one listed", {"route", "del", "default"}, "br0 10.9.9.1"},
      {"the adapter's name and a link-local address are passed over", {"link", "set", "br0", "down"}, "wan0 192.0.2.2"},
      {"nothing usable", {"link", "set", "wan0", "down"}, "no usable physical IPv4 address found"},
  };
  for (const auto& st : steps) {
    if (!st.before.empty()) ip(st.before);
    auto got = detectPhysicalInterface();
    EXPECT_EQ(got.ok() ? got->name + " " + got->ip : got.error().text(), st.want) << st.name;
  }
  EXPECT_EQ(::setns(home, CLONE_NEWNET), 0);
  ::close(home);
}
