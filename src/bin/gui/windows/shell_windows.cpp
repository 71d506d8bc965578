// The shell's folders, the child's end and the port probe on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "bin/gui/shell.h"
#include "lib/base/win_text.h"

namespace varkel::gui {

std::string clientLogPath() {
  const wchar_t* appdata = ::_wgetenv(L"APPDATA");
  std::string base = appdata != nullptr ? base::win::narrow(appdata) : std::string(".");
  return base + "\\Varkel\\varkel-client.log";
}

std::string exeDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return {};
  std::string self = base::win::narrow(std::wstring_view(buf, n));
  auto slash = self.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

bool childEnded(int pid) {
  if (pid <= 0) return true;
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

bool portAccepts(const std::string& controlURL) {
  auto scheme = controlURL.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = controlURL.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string host = rest;
  if (!rest.empty() && rest[0] == '[') {
    host = rest.substr(1, rest.find(']') - 1);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
  }
  int port = controlPort(controlURL);
  if (host.empty() || port == 0) return false;
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* a = res; a != nullptr && !ok; a = a->ai_next) {
    SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    ok = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0;
    ::closesocket(s);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace varkel::gui
