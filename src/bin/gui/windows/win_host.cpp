// The desktop shell's Win32 host: the single-instance mutex "Local\Varkel-GUI", the client
// launcher, the notification-area icon with its menu on a message-only window, the browser
// through rundll32, and the event loop. The page view is the part a WebView2 engine fills in:
// createWindow reports that no engine is built in, and the shell then opens the page in the
// default browser and keeps its tray.
#include <windows.h>
#include <shellapi.h>

#include <deque>
#include <mutex>

#include "bin/gui/host.h"
#include "lib/base/log.h"
#include "lib/base/win_text.h"
#include "platform/open_browser.h"

namespace varkel::gui {

namespace {

using base::win::widen;

constexpr UINT kTrayMessage = WM_APP + 0x22;  // the icon's callback message
constexpr UINT kRunPosted = WM_APP + 0x23;    // functions handed to the window's thread
constexpr const wchar_t* kMutexName = L"Local\\Varkel-GUI";
constexpr const wchar_t* kTrayTitle = L"岚途加速器";

class WinHost final : public Host {
 public:
  Instance claimInstance() override {
    HANDLE other = ::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kMutexName);
    if (other != nullptr) {
      ::CloseHandle(other);
      return Instance::kOther;
    }
    mutex_ = ::CreateMutexW(nullptr, FALSE, kMutexName);
    // Created by a copy that started at the same moment: that one is the first.
    if (mutex_ != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) return Instance::kOther;
    return Instance::kOnly;
  }

  bool openDisplay(std::string* why) override {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinHost::wndProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VarkelGuiHost";
    if (::RegisterClassExW(&wc) == 0) {
      *why = "register window class: " + base::win::win32Message(::GetLastError());
      return false;
    }
    // The window that owns the icon and receives its messages; never shown.
    hwnd_ = ::CreateWindowExW(0, wc.lpszClassName, kTrayTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                              wc.hInstance, this);
    if (hwnd_ == nullptr) {
      *why = "create window: " + base::win::win32Message(::GetLastError());
      return false;
    }
    return true;
  }

  int systemDPI() override {
    HDC dc = ::GetDC(nullptr);
    int dpi = dc != nullptr ? ::GetDeviceCaps(dc, LOGPIXELSX) : 96;
    if (dc != nullptr) ::ReleaseDC(nullptr, dc);
    return dpi > 0 ? dpi : 96;
  }

  int workAreaHeight() override {
    RECT r{};
    if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return 0;
    return r.bottom - r.top;
  }

  int spawn(const std::string& path, std::string* err) override {
    std::wstring cmd = L"\"" + widen(path) + L"\"";
    auto slash = path.find_last_of("\\/");
    std::wstring dir = widen(slash == std::string::npos ? std::string(".") : path.substr(0, slash));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, dir.c_str(), &si,
                          &pi)) {
      *err = "start " + path + ": " + base::win::win32Message(::GetLastError());
      return 0;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<int>(pi.dwProcessId);
  }

  bool openBrowser(const std::string& url, std::string* err) override {
    logf("opening {} through rundll32 url.dll,FileProtocolHandler", url);
    if (Error e = platform::openBrowser(url)) {
      *err = e.text();
      return false;
    }
    return true;
  }

  bool createWindow(const std::string& title, Size size, const std::string& origin, std::string* why) override {
    *why = "WebView2 runtime not available";
    return false;
  }
  void navigate(const std::string& url) override {}
  void evalScript(const std::string& script) override {}
  void setErrorPage(const std::string& html) override {}
  void showWindow() override {}
  void showMinimised() override {}
  void hideWindow() override {}
  void destroyWindow() override {}
  bool windowVisible() override { return false; }

  void setupTray(TrayHooks hooks) override {
    hooks_ = std::move(hooks);
    icon_.cbSize = sizeof icon_;
    icon_.hWnd = hwnd_;
    icon_.uID = 1;
    icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon_.uCallbackMessage = kTrayMessage;
    icon_.hIcon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                  ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
    if (icon_.hIcon == nullptr) icon_.hIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    ::lstrcpynW(icon_.szTip, kTrayTitle, ARRAYSIZE(icon_.szTip));
    trayAdded_ = ::Shell_NotifyIconW(NIM_ADD, &icon_) != FALSE;
    if (trayAdded_) {
      logLine("tray icon added");
    } else {
      logLine("tray icon add failed");
    }
    if (hooks_.hostChanged) hooks_.hostChanged(trayAdded_);
  }

  void setPowerLabel(bool connected) override { connected_ = connected; }

  void setTrayState(TrayState state) override {
    if (!trayAdded_) return;
    std::wstring tip = std::wstring(kTrayTitle) + L" - " + widen(trayStateText(state));
    ::lstrcpynW(icon_.szTip, tip.c_str(), ARRAYSIZE(icon_.szTip));
    icon_.uFlags = NIF_TIP;
    ::Shell_NotifyIconW(NIM_MODIFY, &icon_);
    icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  }

  void removeTray() override {
    if (!trayAdded_) return;
    ::Shell_NotifyIconW(NIM_DELETE, &icon_);
    trayAdded_ = false;
  }

  void notify(const std::string& summary, const std::string& body) override {
    if (!trayAdded_) return;
    NOTIFYICONDATAW n = icon_;
    n.uFlags = NIF_INFO;
    ::lstrcpynW(n.szInfoTitle, widen(summary).c_str(), ARRAYSIZE(n.szInfoTitle));
    ::lstrcpynW(n.szInfo, widen(body).c_str(), ARRAYSIZE(n.szInfo));
    ::Shell_NotifyIconW(NIM_MODIFY, &n);
  }

  // A second copy finds no window of this one to raise (there is none without a web view).
  void onShowRequest(std::function<void()> fn) override { showRequest_ = std::move(fn); }
  void onTrayShow(std::function<void()> fn) override {}
  void onPageRequest(std::function<void(const PageRequest&)> fn) override {}

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      posted_.push_back(std::move(fn));
    }
    ::PostMessageW(hwnd_, kRunPosted, 0, 0);
  }

  void run() override {
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    removeTray();
  }

  void quit() override {
    removeTray();
    if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }

 private:
  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinHost*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      switch (msg) {
        case kTrayMessage: self->trayEvent(LOWORD(l)); return 0;
        case kRunPosted: self->runPosted(); return 0;
        case WM_CLOSE: return 0;  // only the tray's quit ends the program
        case WM_DESTROY: ::PostQuitMessage(0); return 0;
        default: break;
      }
    }
    return ::DefWindowProcW(hwnd, msg, w, l);
  }

  void runPosted() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lk(mu_);
      now.swap(posted_);
    }
    for (auto& fn : now) fn();
  }

  void trayEvent(UINT event) {
    if (event == WM_LBUTTONUP) {
      if (hooks_.activate) hooks_.activate();
    } else if (event == WM_CONTEXTMENU || event == WM_RBUTTONUP) {
      showMenu();
    }
  }

  void showMenu() {
    if (menu_ != nullptr) ::DestroyMenu(menu_);
    if (hooks_.aboutToShow) hooks_.aboutToShow();
    menu_ = ::CreatePopupMenu();
    ::AppendMenuW(menu_, MF_STRING, static_cast<UINT_PTR>(TrayItem::kShow), L"显示");
    ::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu_, MF_STRING, static_cast<UINT_PTR>(TrayItem::kPower), widen(powerLabel(connected_)).c_str());
    ::AppendMenuW(menu_, MF_STRING, static_cast<UINT_PTR>(TrayItem::kSwitchAccount), L"切换账号");
    ::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu_, MF_STRING, static_cast<UINT_PTR>(TrayItem::kQuit), L"退出");
    POINT p{};
    ::GetCursorPos(&p);
    ::SetForegroundWindow(hwnd_);
    UINT id = static_cast<UINT>(
        ::TrackPopupMenuEx(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, p.x, p.y, hwnd_, nullptr));
    if (id != 0 && hooks_.onItem) hooks_.onItem(static_cast<TrayItem>(id));
  }

  HANDLE mutex_ = nullptr;  // held for the life of the process
  HWND hwnd_ = nullptr;
  HMENU menu_ = nullptr;
  NOTIFYICONDATAW icon_{};
  bool trayAdded_ = false;
  bool connected_ = false;
  TrayHooks hooks_;
  std::function<void()> showRequest_;
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace

std::unique_ptr<Host> makeHost() { return std::make_unique<WinHost>(); }

}  // namespace varkel::gui
