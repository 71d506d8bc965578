// The desktop shell's platform-neutral core: the command line, the window size, the control API
// calls, the launcher, and the interfaces a platform host fills (window, engine, tray, single
// instance). The Linux host lives in linux/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varkel::gui {

// The fixed product title: the tray's tooltip and the window's default title.
inline constexpr const char* kProductTitle = "岚途加速器";
inline constexpr const char* kDefaultURL = "http://127.0.0.1:9976";

struct GuiFlags {
  std::string url = kDefaultURL;
  std::string title = kProductTitle;
  int width = 0;   // physical pixels, 0 = from the screen
  int height = 0;
  // -1: go on. Otherwise end with this status after printing `message` to standard error.
  int exitStatus = -1;
  std::string message;
};

// Go flag-package rules: "-name value", "-name=value", one or two dashes, stops at the first
// non-flag argument or after "--". args excludes the program name.
GuiFlags parseGuiFlags(const std::string& program, const std::vector<std::string>& args);

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// 390 × 645 scaled by dpi/96 (at least 1), then shrunk, keeping the aspect, so the height fits
// in nine tenths of the work area's height (when that height is known, i.e. ≥ 1).
Size autoWindowSize(int systemDPI, int workAreaHeight);

// The size the window gets: the flags' when both are at least 1, otherwise autoWindowSize.
Size windowSize(const GuiFlags& flags, int systemDPI, int workAreaHeight);

// ---- control API (blocking; call off the window's thread unless the action says otherwise)

struct HttpAnswer {
  bool ok = false;  // an HTTP answer arrived (any status)
  long status = 0;
  std::string body;
  std::string error;  // the transport error when !ok
};

HttpAnswer httpRequest(const std::string& method, const std::string& url, std::chrono::milliseconds timeout);

// GET url + "/v1/status": true when any HTTP answer arrives.
bool up(const std::string& controlURL);

// Probes every 300 ms until up or the limit has passed.
bool waitForUp(const std::string& controlURL, std::chrono::milliseconds limit);

// "connected"."connected" of a /v1/status answer; false for anything else.
bool statusConnected(const std::string& body);

// GET /v1/status with a 0.8 s time-out; false on any failure.
bool trayConnected(const std::string& controlURL);

// The page URL with a cache-buster: url + "?t=" + Unix time in nanoseconds.
std::string reloadURL(const std::string& controlURL);

// Where varkel-client is looked for: the folder of the running gui, then <that>/../build. Never
// the working directory, which a user may start gui from anywhere.
std::vector<std::string> clientCandidates(const std::string& exeDir);

// The program's own folder ("" when it cannot be read).
std::string exeDir();

// ---- tray menu model

enum class TrayItem { Show = 1, Power = 2, SwitchAccount = 3, Quit = 4 };

inline const char* powerLabel(bool connected) { return connected ? "断开连接" : "快速连接"; }

// What the page runs for the tray's connect/disconnect item.
inline constexpr const char* kTrayPowerScript = "window.trayPower ? trayPower() : togglePower()";

}  // namespace varkel::gui
