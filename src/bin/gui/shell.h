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
  int width = 0;  // physical pixels, 0 = from the screen
  int height = 0;
  bool hidden = false;  // start in the tray only, no window shown
  // -1: go on. Otherwise end with this status after printing `message` to standard error.
  int exitStatus = -1;
  std::string message;
};

// The gui's command line: "-name value", "-name=value", one or two dashes, stops at the first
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

// Where varkel-client is looked for: the folder of the running gui, then <that>/../build, then
// the install prefix's bin folder (prefixBin, skipped when empty or already listed). Never the
// working directory, which a user may start gui from anywhere.
std::vector<std::string> clientCandidates(const std::string& exeDir, const std::string& prefixBin = "");

// The port of a control URL ("http://127.0.0.1:9976" -> 9976; 80 or 443 by the scheme; 0 when
// the URL has no host).
int controlPort(const std::string& controlURL);

// The client's log file: $XDG_STATE_HOME/Varkel/varkel-client.log, the state home defaulting to
// ~/.local/state (a relative XDG_STATE_HOME is ignored, as the base-directory rules say).
std::string clientLogPath();

// The program's own folder ("" when it cannot be read).
std::string exeDir();

// What one /v1/status read says; nullopt for a status read that failed (no HTTP answer).
struct ClientStatus {
  bool connected = false;
  std::string kicked;  // the session-ended-elsewhere message, "" normally
};
std::optional<ClientStatus> parseStatus(const std::string& body);
// GET /v1/status within the time-out: nullopt when no HTTP answer arrived.
std::optional<ClientStatus> readStatus(const std::string& controlURL, std::chrono::milliseconds timeout);

// ---- tray icon

enum class TrayState { kDisconnected, kConnecting, kConnected };

// Icon names (files varkel-<state>.svg beside the application icon).
const char* trayIconName(TrayState s);
// The state word after the product title in the tooltip.
const char* trayStateText(TrayState s);

// ---- what the status watch makes of successive reads

struct Notice {
  std::string summary;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// Follows /v1/status reads and the user's own actions and says what the tray shows and which
// desktop notifications to send. A change the user just asked for (through the tray or the page)
// is never announced: they see its result where they asked.
class StatusWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after a user's request ended a change still counts as its result.
  static constexpr std::chrono::seconds kActionGrace{5};

  // A request that the page or the tray may never report as ended (the page was reloaded
  // under it) stops counting after this long; a connect is bounded well below it.
  static constexpr std::chrono::seconds kActionLimit{30};

  // A request of the user's (tray item or the page's action) started or ended.
  void actionStarted(Clock::time_point now);
  void actionEnded(Clock::time_point now);
  // A connect the user asked for is running: the tray shows "connecting" until it ends.
  void connectStarted(Clock::time_point now);
  // ...and ended, failed with the reason. userSees: the answer is in front of the user (the
  // window is shown, or the tray's connect brings it up with the page's message), so a failure
  // needs no notification.
  std::optional<Notice> connectEnded(bool failed, const std::string& why, bool userSees);

  // One status read (nullopt: it failed). Returns the notices to send, in order.
  std::vector<Notice> observe(const std::optional<ClientStatus>& st, Clock::time_point now);

  TrayState trayState(Clock::time_point now) const;
  bool connected() const { return connected_; }

 private:
  bool userActing(Clock::time_point now) const;
  bool known_ = false;  // at least one read arrived
  bool connected_ = false;
  std::string kicked_;
  int actions_ = 0;  // user requests in flight
  int connecting_ = 0;
  Clock::time_point lastActionStart_{}, lastActionEnd_{}, lastConnectStart_{};
};

// ---- the page shown when the client cannot be reached

struct ClientTrouble {
  // What went wrong, one line in each language; "detail" is the technical cause (logged too).
  enum class Kind { kNotFound, kPortTaken, kExited, kNoAnswer } kind = Kind::kNoAnswer;
  std::string detail;
  int port = 0;
  std::string address;  // host:port of the control API
  std::string logPath;
};
// A small self-contained page (Chinese and English) telling what failed and what to do.
std::string troublePage(const ClientTrouble& t);

// A child started by spawn has ended (it is not reaped here: its reaper keeps that job).
bool childEnded(int pid);
// Something accepts TCP connections on the control URL's host and port.
bool portAccepts(const std::string& controlURL);

// ---- tray menu model

enum class TrayItem { kShow = 1, kPower = 2, kSwitchAccount = 3, kQuit = 4 };

inline const char* powerLabel(bool connected) { return connected ? "断开连接" : "快速连接"; }

// What the page runs for the tray's connect/disconnect item.
inline constexpr const char* kTrayPowerScript = "window.trayPower ? trayPower() : togglePower()";

}  // namespace varkel::gui
