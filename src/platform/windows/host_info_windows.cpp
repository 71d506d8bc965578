// Where the service keeps its files on Windows (the roaming application-data folder, so the
// configuration follows the user's profile) and the computer's name.
#include <windows.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdlib>

#include "lib/base/win_text.h"
#include "platform/host_info.h"
#include "platform/windows/win_folders.h"

namespace varkel::platform {

using base::win::narrow;
using base::win::widen;

namespace win {

Result<std::string> roamingAppData() {
  PWSTR path = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) {
    std::string out = narrow(path);
    ::CoTaskMemFree(path);
    if (!out.empty()) return out;
  } else if (path != nullptr) {
    ::CoTaskMemFree(path);
  }
  const wchar_t* env = ::_wgetenv(L"APPDATA");
  if (env != nullptr && *env != 0) return narrow(env);
  return Error("the application-data folder is not known (%APPDATA% is not set)");
}

Error makeDirs(const std::string& path) {
  if (path.empty()) return {};
  DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return Error("mkdir " + path + ": not a folder");
  }
  auto slash = path.find_last_of("\\/");
  // Stop at a drive ("C:\") or a share's root.
  if (slash != std::string::npos && slash > 0 && !(slash == 2 && path[1] == ':')) {
    if (Error err = makeDirs(path.substr(0, slash))) return err;
  }
  if (!::CreateDirectoryW(widen(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return Error("mkdir " + path + ": " + base::win::win32Message(::GetLastError()));
  }
  return {};
}

}  // namespace win

Result<std::string> userConfigDir() { return win::roamingAppData(); }

const char* defaultConfigPathHint() { return "%APPDATA%\\Varkel\\varkel-client.json"; }

std::string hostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &size)) return {};
  return narrow(std::wstring_view(buf, size));
}

}  // namespace varkel::platform
