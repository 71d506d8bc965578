#include "platform/desktop_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

extern char** environ;

namespace varkel::platform {
namespace {

std::optional<uid_t> uidFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long u = std::strtoul(v, &end, 10);
  if (errno != 0 || *end != '\0' || u > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(u);
}

std::optional<DesktopUser> lookup(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return std::nullopt;
  DesktopUser u;
  u.uid = uid;
  u.gid = pw.pw_gid;
  u.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  u.name = pw.pw_name != nullptr ? pw.pw_name : "";
  return u;
}

// XDG variable when the process runs for itself; the fallback below the user's home otherwise.
Result<std::string> xdgDir(const char* var, const char* underHome, const char* what) {
  DesktopUser u = desktopUser();
  if (!u.elevatedFor) {
    const char* xdg = std::getenv(var);
    if (xdg != nullptr && *xdg == '/') return std::string(xdg);
  }
  if (u.home.empty() || u.home[0] != '/') return Error(std::string("no home folder for the ") + what);
  return u.home + "/" + underHome;
}

// The caller's variables the program run for the user may see: none of them names a folder or
// a bus, which are the user's own.
constexpr const char* kPassedVars[] = {"LANG",
                                       "LANGUAGE",
                                       "LC_ALL",
                                       "LC_CTYPE",
                                       "LC_MESSAGES",
                                       "XDG_CURRENT_DESKTOP",
                                       "GSETTINGS_BACKEND",
                                       "GSETTINGS_SCHEMA_DIR"};

std::vector<std::string> userEnvironment(const DesktopUser& user) {
  const std::string runtime = "/run/user/" + std::to_string(user.uid);
  std::vector<std::string> env = {"HOME=" + user.home, "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "XDG_RUNTIME_DIR=" + runtime,
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"};
  if (!user.name.empty()) {
    env.push_back("USER=" + user.name);
    env.push_back("LOGNAME=" + user.name);
  }
  for (const char* name : kPassedVars) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    if (std::strncmp(*e, "VARKEL_", 7) == 0) env.emplace_back(*e);
  }
  return env;
}

std::vector<gid_t> userGroups(const DesktopUser& user) {
  std::vector<gid_t> groups{user.gid};
  if (user.name.empty()) return groups;
  int n = 64;
  for (int tries = 0; tries < 4; tries++) {
    groups.assign(static_cast<std::size_t>(n), 0);
    int got = n;
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &got) >= 0) {
      groups.resize(static_cast<std::size_t>(got));
      return groups;
    }
    n = std::max(got, n * 2);
  }
  return {user.gid};
}

void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

[[noreturn]] void die(const char* what) {
  ssize_t ignored = ::write(2, what, std::strlen(what));
  (void)ignored;
  ::_exit(126);
}

// Between fork and exec only system calls: the parent has other threads, whose locks may be
// held in the copy. The credentials change through the raw calls for the same reason (libc's
// wrappers would try to reach every thread of the parent).
[[noreturn]] void becomeUserAndExec(int exeFd, int in, int out, int err, const DesktopUser& user,
                                    const std::vector<gid_t>& groups, char* const* argv, char* const* envp) {
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
  // Nothing of the elevated process (its adapter, its sockets) may reach a program the user
  // controls; the executable's own descriptor goes with the exec.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 65536; fd++) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) ::sigaction(sig, &dfl, nullptr);
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) die("setgroups failed\n");
  if (::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0) die("setresgid failed\n");
  if (::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) die("setresuid failed\n");
  // A credential change clears the parent-death signal, so it is set afterwards.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::chdir("/") != 0) die("chdir / failed\n");
  ::fexecve(exeFd, argv, envp);
  die("exec failed\n");
}

}  // namespace

Result<AsUserResult> runSelfAsUser(const DesktopUser& user, const std::vector<std::string>& args,
                                   const std::string& input, std::chrono::milliseconds timeout) {
  if (user.uid == 0) return Error("run as user: refusing to run as root");
  if (user.home.empty() || user.home[0] != '/')
    return Error("run as user: no home folder for uid " + std::to_string(user.uid));
  std::vector<std::string> argStore = {"varkel-client"};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore = userEnvironment(user);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::vector<gid_t> groups = userGroups(user);

  int exeFd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (exeFd < 0) return Error(std::string("run as user: open /proc/self/exe: ") + std::strerror(errno));
  // Standard input is a socket so that a helper which is gone makes the write fail instead of
  // raising SIGPIPE in this process.
  int inPair[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    closeQuietly(exeFd);
    for (int* p : {inPair, outPipe, errPipe}) {
      closeQuietly(p[0]);
      closeQuietly(p[1]);
    }
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    Error e(std::string("run as user: pipe: ") + std::strerror(errno));
    closeAll();
    return e;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    Error e(std::string("run as user: fork: ") + std::strerror(errno));
    closeAll();
    return e;
  }
  if (pid == 0) becomeUserAndExec(exeFd, inPair[1], outPipe[1], errPipe[1], user, groups, argv.data(), envp.data());
  closeQuietly(exeFd);
  closeQuietly(inPair[1]);
  closeQuietly(outPipe[1]);
  closeQuietly(errPipe[1]);
  int inFd = inPair[0], outFd = outPipe[0], errFd = errPipe[0];
  ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    ::shutdown(inFd, SHUT_WR);
    closeQuietly(inFd);
  }

  AsUserResult res;
  constexpr std::size_t kMaxOut = 4u << 20, kMaxErr = 64u << 10;
  std::size_t sent = 0;
  bool timedOut = false, broken = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    for (int fd : {outFd, errFd}) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    if (inFd >= 0) fds[n++] = pollfd{inFd, POLLOUT, 0};
    int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) {
      broken = true;
      break;
    }
    if (pr <= 0) continue;
    for (int i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = ::send(inFd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (w > 0) sent += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
          ::shutdown(inFd, SHUT_WR);
          closeQuietly(inFd);
        }
        continue;
      }
      bool isOut = fds[i].fd == outFd;
      char buf[8192];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        closeQuietly(isOut ? outFd : errFd);
        continue;
      }
      std::string& into = isOut ? res.out : res.err;
      if (into.size() < (isOut ? kMaxOut : kMaxErr)) into.append(buf, static_cast<std::size_t>(r));
    }
  }
  closeQuietly(inFd);
  closeQuietly(outFd);
  closeQuietly(errFd);
  if (timedOut || broken) ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  if (timedOut) {
    return Error(
        "run as user " + std::to_string(user.uid) + ": no answer within " + std::to_string(timeout.count()) + "ms",
        ErrKind::kTimeout);
  }
  if (broken) return Error("run as user " + std::to_string(user.uid) + ": poll failed");
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

DesktopUser desktopUser() {
  if (::geteuid() == 0) {
    auto uid = uidFromEnv("PKEXEC_UID");
    if (!uid) uid = uidFromEnv("SUDO_UID");
    if (uid && *uid != 0) {
      if (auto u = lookup(*uid)) {
        u->elevatedFor = true;
        return *u;
      }
    }
  }
  DesktopUser u;
  if (auto found = lookup(::geteuid())) u = *found;
  u.uid = ::geteuid();
  u.gid = ::getegid();
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') u.home = home;
  return u;
}

Result<std::string> userStateDir() { return xdgDir("XDG_STATE_HOME", ".local/state", "state folder"); }

Result<std::string> userAutostartDir() {
  auto base = xdgDir("XDG_CONFIG_HOME", ".config", "autostart folder");
  if (!base.ok()) return base.error();
  return *base + "/autostart";
}

Error makeUserDirs(const std::string& path, const DesktopUser& user) {
  if (path.empty()) return Error("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + path + ": " + std::strerror(ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = makeUserDirs(path.substr(0, slash), user)) return e;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error("mkdir " + path + ": " + std::strerror(errno));
  return giveToUser(path, user);
}

Error giveToUser(const std::string& path, const DesktopUser& user) {
  if (!user.elevatedFor || ::geteuid() != 0) return {};
  if (::lchown(path.c_str(), user.uid, user.gid) != 0) return Error("chown " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace varkel::platform
