// The desktop user the service works for, and that user's folders. A copy started through
// pkexec (or sudo) runs as root but still serves the user who asked for it: what it leaves in
// that user's home must be found there and belong to that user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace varkel::platform {

struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string name;  // the account's login name; empty when it has no passwd entry
  // Running as root on behalf of another account (PKEXEC_UID, else SUDO_UID, names it).
  bool elevatedFor = false;
};

// Root: the account PKEXEC_UID (else SUDO_UID) names, when it exists; otherwise (and for every
// other user) the account the process runs as, its home from $HOME when set.
DesktopUser desktopUser();

// The user's state folder: $XDG_STATE_HOME when set and absolute, else HOME/.local/state. An
// elevated copy uses the desktop user's home (its environment is root's).
Result<std::string> userStateDir();

// The folder of XDG autostart entries: $XDG_CONFIG_HOME/autostart, else HOME/.config/autostart,
// with the same rule for an elevated copy.
Result<std::string> userAutostartDir();

// Creates path and its missing parents (0700); when root made them for another desktop user,
// they are handed to that user.
Error makeUserDirs(const std::string& path, const DesktopUser& user);

// When root works for another desktop user: hands the file at path (not following a link) to
// that user. Nothing otherwise.
Error giveToUser(const std::string& path, const DesktopUser& user);

// What a program run by runSelfAsUser left: its exit status (128 + signal when killed), its
// standard output and (at most 64 KiB of) its standard error.
struct AsUserResult {
  int status = -1;
  std::string out, err;
};

// Runs this very program again (the running image, not a path that could have changed) with
// args, as `user` in that user's own session: the user's groups, uid and gid, HOME, and the
// runtime folder /run/user/<uid> with its session bus; a fixed PATH, and of the caller's
// environment only the locale, the desktop's name, the settings backend and the VARKEL_*
// overrides. No descriptor but the three pipes reaches it. `input` is its standard input. Killed
// after `timeout`, which is then an error. Blocking.
Result<AsUserResult> runSelfAsUser(const DesktopUser& user, const std::vector<std::string>& args,
                                   const std::string& input, std::chrono::milliseconds timeout);

// The hidden sub-command of varkel-client that does the system-proxy work of an elevated copy
// as its desktop user (system_proxy_linux.cpp): a request on standard input, the answer on
// standard output. A program calls this first thing in main: with that command line it does the
// work and returns the exit status; otherwise nothing, and from then on an elevated copy of this
// program hands its system-proxy work to such a copy of itself. A program that never calls it
// (one that could not answer) keeps doing that work in its own session.
inline constexpr const char* kSystemProxyHelperArg = "-system-proxy-as-user";
std::optional<int> serveSystemProxyHelper(int argc, char** argv);

}  // namespace varkel::platform
