// What the desktop around the service needs of it: the autostart entry that starts the desktop
// program hidden at login, the switch that connects once when the service starts, and the log
// file the user can find. GET/POST /v1/desktop shows and changes the first two and names the log.
#pragma once

#include <memory>
#include <string>

#include "core/config/config.h"
#include "core/http/control_server.h"
#include "lib/base/error.h"
#include "platform/desktop_user.h"

namespace varkel::service {

class Control;

// The autostart entry's file name and the client log's place below the user's state folder.
inline constexpr const char* kAutostartFileName = "varkel-gui.desktop";
inline constexpr const char* kClientLogName = "Varkel/varkel-client.log";
inline constexpr std::uint64_t kClientLogMaxBytes = 1 << 20;

// Where the desktop files of the user the service works for go (an elevated copy: the user who
// asked for it, not root).
struct DesktopPaths {
  platform::DesktopUser user;
  std::string autostartDir;  // empty when no folder can be found
  std::string logPath;       // empty when no folder can be found
};
DesktopPaths desktopPaths();

// The text of the autostart entry: the desktop program, started in the notification area only.
std::string autostartEntry();

// Whether the autostart entry is in place.
bool autostartOn(const DesktopPaths& paths);
// Writes the entry (one atomic step, its folders made as needed) or removes it. An elevated copy
// leaves the entry and the folders it made to the user. Blocking.
Error setAutostart(const DesktopPaths& paths, bool on);

// Opens the client log at paths.logPath (its folder made as needed), bounded by
// kClientLogMaxBytes with one older copy, owned by the desktop user. Lines keep going to standard
// error; a failure leaves them there only.
Error openClientLog(const DesktopPaths& paths);

// GET/POST /v1/desktop: {"ok":true,"autostart":..,"connect_on_start":..,"log_path":".."}; a POST
// body may carry either switch. A failed change: {"ok":false,"error":"<text>"}.
Task<void> desktopHandler(std::shared_ptr<Control> ctl, http::ControlRequest& req, http::ControlResponse& resp);
void addDesktopRoutes(http::ControlMux& mux, std::shared_ptr<Control> ctl);

// With connect_on_start set, connects once as POST /v1/connect on routes does: when signed in, or
// when the selected node is one the broker grants without an account. Returns at once; the
// outcome is logged.
void connectOnStart(std::shared_ptr<Control> ctl, std::shared_ptr<http::ControlMux> routes);

// Whether a connect with this configuration needs a signed-in account (automatic choice or an
// account node).
bool connectNeedsSignIn(const config::Config& cfg);

}  // namespace varkel::service
