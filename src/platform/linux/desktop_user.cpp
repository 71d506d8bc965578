#include "platform/linux/desktop_user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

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

}  // namespace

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
