// The desktop user on Windows is the account the process runs as: an elevated copy started
// through the consent prompt keeps the same account and profile, so nothing is handed over.
#include <windows.h>

#include "platform/desktop_user.h"
#include "lib/base/win_text.h"
#include "platform/windows/win_folders.h"

namespace varkel::platform {

DesktopUser desktopUser() {
  DesktopUser u;
  if (auto dir = win::roamingAppData(); dir.ok()) u.home = *dir;
  wchar_t name[257] = {};
  DWORD size = 257;
  if (::GetUserNameW(name, &size) && size > 0) u.name = base::win::narrow(std::wstring_view(name, size - 1));
  return u;
}

// The log stays beside the configuration, in the roaming application-data folder.
Result<std::string> userStateDir() { return win::roamingAppData(); }

// Programs started at sign-in are the Run key's business on Windows, not a folder of entries.
Result<std::string> userAutostartDir() { return Error("autostart entries: not a folder on Windows"); }

Error makeUserDirs(const std::string& path, const DesktopUser& user) { return win::makeDirs(path); }

Error giveToUser(const std::string& path, const DesktopUser& user) { return {}; }

// The elevated copy writes the same user's Internet Settings itself: no helper copy is needed.
std::optional<int> serveSystemProxyHelper(int argc, char** argv) { return std::nullopt; }

}  // namespace varkel::platform
