// Linux: commands through posix_spawn, elevation as uid 0 or CAP_NET_ADMIN, relaunch through
// pkexec. The system proxy is in system_proxy_linux.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/base/log.h"
#include "lib/base/settings.h"
#include "platform/system.h"

extern char** environ;

namespace varkel::platform {

namespace {

int decodeStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Spawns argv with stdin from /dev/null and stdout+stderr into a pipe. Returns the pid.
Result<pid_t> spawn(const std::vector<std::string>& argv, int outFd, bool newSession) {
  if (argv.empty()) return Error("exec: no command");
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  args.reserve(copy.size() + 1);
  for (auto& s : copy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  return pid;
}

}  // namespace

Result<CommandResult> runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  auto pid = spawn(argv, fds[1], false);
  ::close(fds[1]);
  if (!pid.ok()) {
    ::close(fds[0]);
    return pid.error();
  }
  CommandResult res;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      if (res.output.size() < (1u << 20)) res.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of output: the child closed its side
  }
  ::close(fds[0]);
  if (timedOut) ::kill(*pid, SIGKILL);
  int st = 0;
  while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {}
  if (timedOut) return Error("exec: \"" + argv[0] + "\": timed out", ErrKind::kTimeout);
  res.status = decodeStatus(st);
  return res;
}

bool isElevated() {
  if (::geteuid() == 0) return true;
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
      constexpr int kCapNetAdmin = 12;
      return (caps >> kCapNetAdmin) & 1ULL;
    }
  }
  return false;
}

Result<std::string> executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

Error relaunchElevated(const std::string& exePath, const std::string& cfgPath) {
  // polkit picks our action (org.varkel.client.elevate) by the program's absolute path, which is
  // what its exec.path annotation names; a relative one would be looked up on root's PATH and
  // fall to the generic action. pkexec puts the caller's uid in PKEXEC_UID and clears the rest of
  // the environment, so everything else the copy needs is on its command line.
  if (exePath.empty() || exePath[0] != '/') return Error("pkexec: program path " + exePath + " is not absolute");
  if (cfgPath.empty()) return Error("pkexec: no configuration path");
  // pkexec asks for consent and then execs the program in its own process, so the child's
  // executable turning into exePath means the elevated copy runs; an early exit means refusal.
  auto pid = spawn({"pkexec", exePath, "-c", cfgPath}, -1, true);
  if (!pid.ok()) return wrap("pkexec: ", pid.error());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  const std::string exeLink = "/proc/" + std::to_string(*pid) + "/exe";
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(*pid, &st, WNOHANG);
    if (r == *pid) return Error("pkexec failed (" + std::to_string(decodeStatus(st)) + ")");
    char buf[4096];
    ssize_t n = ::readlink(exeLink.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == exePath) return Error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(*pid, SIGTERM);
  return Error("pkexec failed (no answer)");
}

}  // namespace varkel::platform
