// Linux: commands through posix_spawn, GNOME proxy settings through GIO's GSettings, elevation as
// uid 0 or CAP_NET_ADMIN, relaunch through pkexec.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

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

int decode_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Spawns argv with stdin from /dev/null and stdout+stderr into a pipe. Returns the pid.
Result<pid_t> spawn(const std::vector<std::string>& argv, int out_fd, bool new_session) {
  if (argv.empty()) return Error("exec: no command");
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& s : copy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  return pid;
}

// "host:port" → host, port; port 0 and the whole text as host when there is no port.
std::pair<std::string, std::string> split_addr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, "0"};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = addr.substr(colon + 1);
  bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5;
  return {host, digits ? port : "0"};
}

// GNOME understands host names, "*.domain" and CIDR blocks; the bypass list's IPv4 wildcards
// become the blocks they mean. "<local>" (hosts without a dot) has no GNOME form and is left out.
std::vector<std::string> gnome_ignore_hosts() {
  std::vector<std::string> out;
  for (const auto& e : proxyBypassList()) {
    if (e == "<local>") continue;
    if (e.size() > 2 && e.compare(e.size() - 2, 2, ".*") == 0 &&
        e.find_first_not_of("0123456789.*") == std::string::npos) {
      std::string prefix = e.substr(0, e.size() - 2);
      int octets = 1 + static_cast<int>(std::count(prefix.begin(), prefix.end(), '.'));
      std::string net = prefix;
      for (int i = octets; i < 4; i++) net += ".0";
      out.push_back(net + "/" + std::to_string(octets * 8));
      continue;
    }
    out.push_back(e);
  }
  return out;
}

// The GNOME proxy schemas, written as one delayed-apply batch: the children share the parent's
// delay, so readers see either the old settings or all of the new ones.
class ProxySettings {
 public:
  ProxySettings() = default;
  ~ProxySettings() {
    for (GSettings* c : children_) g_object_unref(c);
    if (base_ != nullptr) {
      // Unapplied changes of a failed batch are dropped, never half-written.
      g_settings_revert(base_);
      g_object_unref(base_);
    }
  }
  ProxySettings(const ProxySettings&) = delete;
  ProxySettings& operator=(const ProxySettings&) = delete;

  Error open() {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    GSettingsSchema* schema = src == nullptr ? nullptr : g_settings_schema_source_lookup(src, kBase, TRUE);
    // g_settings_new would abort the process on a missing schema.
    if (schema == nullptr) return Error(std::string("gsettings: schema ") + kBase + " is not installed");
    base_ = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    g_settings_delay(base_);
    return Error();
  }

  // The child schema ("http", "https", "socks") of the proxy settings, in the same batch.
  GSettings* child(const char* name) {
    GSettings* c = g_settings_get_child(base_, name);
    children_.push_back(c);
    return c;
  }
  GSettings* base() { return base_; }

  static Error set_string(GSettings* s, const char* key, const std::string& v) {
    if (!g_settings_set_string(s, key, v.c_str())) return not_writable(s, key);
    return Error();
  }
  static Error set_port(GSettings* s, const char* key, const std::string& digits) {
    int port = digits.empty() ? 0 : std::stoi(digits);
    if (port < 0 || port > 65535) port = 0;
    if (!g_settings_set_int(s, key, port)) return not_writable(s, key);
    return Error();
  }
  static Error set_list(GSettings* s, const char* key, const std::vector<std::string>& items) {
    std::vector<const char*> v;
    for (const auto& i : items) v.push_back(i.c_str());
    v.push_back(nullptr);
    if (!g_settings_set_strv(s, key, v.data())) return not_writable(s, key);
    return Error();
  }

  // Applies the batch and waits until the backend has stored it.
  void apply() {
    g_settings_apply(base_);
    g_settings_sync();
  }

 private:
  static constexpr const char* kBase = "org.gnome.system.proxy";
  static Error not_writable(GSettings* s, const char* key) {
    gchar* id = nullptr;
    g_object_get(s, "schema-id", &id, nullptr);
    Error e(std::string("gsettings set ") + (id != nullptr ? id : "?") + " " + key + ": not writable");
    g_free(id);
    return e;
  }

  GSettings* base_ = nullptr;
  std::vector<GSettings*> children_;
};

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
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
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
  if (timed_out) ::kill(*pid, SIGKILL);
  int st = 0;
  while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Error("exec: \"" + argv[0] + "\": timed out", ErrKind::kTimeout);
  res.status = decode_status(st);
  return res;
}

std::vector<std::string> proxyBypassList() {
  std::vector<std::string> out = {"localhost", "127.*", "10.*"};
  for (int i = 16; i <= 31; i++) out.push_back("172." + std::to_string(i) + ".*");
  out.push_back("192.168.*");
  for (const auto& d : settings::bypass_domains()) {
    out.push_back(d);
    out.push_back("*." + d);
  }
  out.push_back("<local>");
  return out;
}

Error setSystemProxy(const std::string& socksAddr, const std::string& httpAddr) {
  ProxySettings ps;
  if (Error e = ps.open()) return e;
  auto [hh, hp] = httpAddr.empty() ? std::pair<std::string, std::string>{"", "0"} : split_addr(httpAddr);
  auto [sh, sp] = socksAddr.empty() ? std::pair<std::string, std::string>{"", "0"} : split_addr(socksAddr);
  if (auto e = ProxySettings::set_string(ps.base(), "mode", "manual")) return e;
  for (const char* name : {"http", "https"}) {
    GSettings* c = ps.child(name);
    if (auto e = ProxySettings::set_string(c, "host", hh)) return e;
    if (auto e = ProxySettings::set_port(c, "port", hp)) return e;
  }
  GSettings* socks = ps.child("socks");
  if (auto e = ProxySettings::set_string(socks, "host", sh)) return e;
  if (auto e = ProxySettings::set_port(socks, "port", sp)) return e;
  // Like the Windows bypass value, a failure to write the exception list does not fail the call.
  (void)ProxySettings::set_list(ps.base(), "ignore-hosts", gnome_ignore_hosts());
  ps.apply();
  return Error();
}

Error clearSystemProxy() {
  ProxySettings ps;
  if (Error e = ps.open()) return e;
  if (auto e = ProxySettings::set_string(ps.base(), "mode", "none")) return e;
  ps.apply();
  return Error();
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
  const std::string exe_link = "/proc/" + std::to_string(*pid) + "/exe";
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(*pid, &st, WNOHANG);
    if (r == *pid) return Error("pkexec failed (" + std::to_string(decode_status(st)) + ")");
    char buf[4096];
    ssize_t n = ::readlink(exe_link.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == exePath) return Error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(*pid, SIGTERM);
  return Error("pkexec failed (no answer)");
}

}  // namespace varkel::platform
