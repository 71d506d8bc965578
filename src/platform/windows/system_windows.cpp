// Commands, elevation and the running program on Windows. Commands are started with no window
// and no shell, from a command line quoted per the system's own parsing rules, and are killed
// when they outlive their time-out.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <algorithm>

#include "lib/base/win_text.h"
#include "platform/system.h"
#include "platform/windows/win_process.h"

namespace varkel::platform {

using base::win::narrow;
using base::win::widen;
using base::win::win32Message;

namespace win {

std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote is doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote would escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += quoteArgument(a);
  }
  return out;
}

}  // namespace win

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
};

}  // namespace

Result<CommandResult> runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return Error("run: no program");
  const std::string& prog = argv[0];
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!::CreatePipe(&readEnd.h, &writeEnd.h, &sa, 0))
    return Error("run " + prog + ": pipe: " + win32Message(::GetLastError()));
  // Only the child's end is inherited, and only by this child (the handle list below).
  ::SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));

  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return Error("run " + prog + ": " + win32Message(::GetLastError()));
  }
  HANDLE inherit[2] = {writeEnd.h, nul.h};
  DWORD inheritCount = nul.h != INVALID_HANDLE_VALUE ? 2 : 1;
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, inheritCount * sizeof(HANDLE),
                              nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.h != INVALID_HANDLE_VALUE ? nul.h : nullptr;
  si.StartupInfo.hStdOutput = writeEnd.h;
  si.StartupInfo.hStdError = writeEnd.h;
  si.lpAttributeList = attrs;
  std::wstring cmd = widen(win::commandLine(argv));
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                                  nullptr, &si.StartupInfo, &pi);
  DWORD startErr = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  writeEnd.reset();
  if (!started) return Error("run " + prog + ": " + win32Message(startErr));
  Handle process(pi.hProcess), thread(pi.hThread);

  // The output is read while the program runs, so a full pipe never stalls it; what is there
  // once it ended is read too, but grandchildren holding the pipe open are not waited for.
  std::string output;
  auto drain = [&output, h = readEnd.h] {
    char buf[4096];
    DWORD avail = 0;
    while (::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      DWORD n = 0;
      if (!::ReadFile(h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) return;
      output.append(buf, n);
    }
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    drain();
    if (::WaitForSingleObject(process.h, 10) == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      ::TerminateProcess(process.h, 1);
      ::WaitForSingleObject(process.h, 5000);
      break;
    }
  }
  drain();
  if (timedOut) return Error("run " + prog + ": timed out after " + std::to_string(timeout.count()) + "ms");
  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  return CommandResult{static_cast<int>(code), std::move(output)};
}

Result<uint64_t> raiseOpenFileLimit() {
  // Sockets and handles have no per-process soft limit here; only the C runtime's table of
  // streams has one, which the program hardly uses.
  int now = ::_setmaxstdio(8192);
  if (now < 0) now = ::_getmaxstdio();
  return static_cast<uint64_t>(now);
}

bool isElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool elevated = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                  elevation.TokenIsElevated != 0;
  ::CloseHandle(token);
  return elevated;
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error("executable path: " + win32Message(::GetLastError()));
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Error relaunchElevated(const std::string& exePath, const std::string& cfgPath) {
  std::wstring file = widen(exePath);
  // A Windows path holds no double quote, so quoting it whole is enough.
  std::wstring params = widen("-c \"" + cfgPath + "\"");
  auto slash = exePath.find_last_of("\\/");
  std::wstring dir = widen(slash == std::string::npos ? std::string(".") : exePath.substr(0, slash));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = dir.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    auto result = reinterpret_cast<intptr_t>(info.hInstApp);
    return Error("ShellExecute failed (" + std::to_string(result) + ")");
  }
  return {};
}

}  // namespace varkel::platform
