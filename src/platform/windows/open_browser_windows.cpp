// The user's default browser on Windows: rundll32 hands the address to the handler registered
// for its scheme. The launcher starts hidden, with only the address as its argument.
#include <windows.h>

#include "lib/base/win_text.h"
#include "platform/open_browser.h"
#include "platform/windows/win_process.h"

namespace varkel::platform {

Error openBrowser(const std::string& url) { return openBrowserWith("rundll32", url); }

Error openBrowserWith(const std::string& program, const std::string& url) {
  std::vector<std::string> argv = {program};
  // rundll32 takes the handler as its first argument; another launcher gets the address alone.
  if (program == "rundll32") argv.push_back("url.dll,FileProtocolHandler");
  argv.push_back(url);
  std::wstring cmd = base::win::widen(win::commandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return Error("open browser: start " + program + ": " + base::win::win32Message(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace varkel::platform
