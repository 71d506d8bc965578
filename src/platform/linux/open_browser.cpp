#include "platform/open_browser.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lib/base/log.h"

extern char** environ;

namespace varkel::platform {
namespace {

struct TargetUser {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  std::string home, name;
};

std::optional<uid_t> uidFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long u = std::strtoul(v, &end, 10);
  if (errno != 0 || *end != '\0' || u == 0 || u > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(u);
}

Result<TargetUser> lookupUser(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) {
    return makeError(fmt::format("no account for uid {}", uid));
  }
  TargetUser t{uid, pw.pw_gid, {}, pw.pw_dir ? pw.pw_dir : "", pw.pw_name ? pw.pw_name : ""};
  int n = 32;
  t.groups.resize(static_cast<std::size_t>(n));
  while (getgrouplist(pw.pw_name, pw.pw_gid, t.groups.data(), &n) < 0) t.groups.resize(static_cast<std::size_t>(n));
  t.groups.resize(static_cast<std::size_t>(n));
  return t;
}

// Closes every descriptor from first up (async-signal-safe: runs in the forked child).
void closeFrom(unsigned first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0u, 0u) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  for (int fd = static_cast<int>(first); fd < (max > 0 ? max : 1024); fd++) close(fd);
}

}  // namespace

Error openBrowserWith(const std::string& program, const std::string& url) {
  std::optional<TargetUser> user;
  if (geteuid() == 0) {
    auto uid = uidFromEnv("PKEXEC_UID");
    if (!uid) uid = uidFromEnv("SUDO_UID");
    if (!uid) {
      logLine("open browser: refusing to start a browser as root (no PKEXEC_UID or SUDO_UID names the user)");
      return makeError("refusing to start a browser as root");
    }
    auto u = lookupUser(*uid);
    if (!u) {
      logf("open browser: {}", u.error().text());
      return u.error();
    }
    user = std::move(*u);
  }

  // Everything the child needs is prepared here: after fork only async-signal-safe calls run.
  std::vector<std::string> envStore;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view kv(*e);
    if (user && (kv.rfind("HOME=", 0) == 0 || kv.rfind("USER=", 0) == 0 || kv.rfind("LOGNAME=", 0) == 0)) continue;
    envStore.emplace_back(kv);
  }
  if (user) {
    envStore.push_back("HOME=" + user->home);
    envStore.push_back("USER=" + user->name);
    envStore.push_back("LOGNAME=" + user->name);
  }
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = program, arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};

  // The grandchild runs the launcher; the child exits at once and is reaped here, so the launcher
  // is adopted by init and never becomes our zombie. A close-on-exec pipe carries an exec failure.
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return makeError(fmt::format("pipe: {}", std::strerror(errno)));
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    return makeError(fmt::format("fork: {}", std::strerror(e)));
  }
  if (child == 0) {
    close(pipefd[0]);
    pid_t grand = fork();
    if (grand < 0) {
      int e = errno;
      (void)!write(pipefd[1], &e, sizeof e);
      _exit(1);
    }
    if (grand > 0) _exit(0);
    setsid();
    // An ignored signal stays ignored across exec: the launcher starts with SIGPIPE's default,
    // whatever this process chose for itself.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    int keep = pipefd[1];
    // Keep the report pipe past the close: move it to a fixed low number first.
    if (keep != 3) {
      dup3(keep, 3, O_CLOEXEC);
      keep = 3;
    }
    closeFrom(4);
    if (user) {
      if (setgroups(user->groups.size(), user->groups.data()) != 0 || setgid(user->gid) != 0 ||
          setuid(user->uid) != 0) {
        int e = errno;
        (void)!write(keep, &e, sizeof e);
        _exit(127);
      }
    }
    execvpe(argv[0], argv, envp.data());
    int e = errno;
    (void)!write(keep, &e, sizeof e);
    _exit(127);
  }
  close(pipefd[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  int childErr = 0;
  ssize_t n;
  do { n = read(pipefd[0], &childErr, sizeof childErr); } while (n < 0 && errno == EINTR);
  close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    return makeError(fmt::format("exec: \"{}\": {}", program, std::strerror(childErr)));
  }
  return Error();
}

Error openBrowser(const std::string& url) { return openBrowserWith("xdg-open", url); }

}  // namespace varkel::platform
