// The desktop user the service works for, and that user's folders. A copy started through
// pkexec (or sudo) runs as root but still serves the user who asked for it: what it leaves in
// that user's home must be found there and belong to that user.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/base/error.h"

namespace varkel::platform {

struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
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

}  // namespace varkel::platform
