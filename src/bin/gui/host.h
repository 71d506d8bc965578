// What the desktop shell needs of the platform. The start-up order and the tray's actions
// (shell_main.cpp) are written once against this; linux/ fills it with GTK, WebKitGTK (a module
// loaded at run time), a StatusNotifierItem tray of its own over D-Bus and desktop notifications.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bin/gui/shell.h"

namespace varkel::gui {

enum class Instance { kOnly, kOther };

// One of the page's requests to the control API (every POST but the status poll).
struct PageRequest {
  bool started = false;  // false: it ended
  std::string path;
  bool ok = false;  // ended with an answer that is not a refusal
  std::string error;
};

class Host {
 public:
  virtual ~Host() = default;

  // Claims the per-user single-instance name. Other: another copy of this user holds it and has
  // been asked to show its window.
  virtual Instance claimInstance() = 0;
  // Connects to the display; false (and why) when there is none.
  virtual bool openDisplay(std::string* why) = 0;
  // The screen's DPI in physical pixels (toolkit scale included) and the work area's height in
  // physical pixels (0 when unknown). Valid after openDisplay.
  virtual int systemDPI() = 0;
  virtual int workAreaHeight() = 0;

  // Starts the program with no arguments in its own folder, sharing standard output and error,
  // no other descriptors; reaped when it ends. Its process id, or 0 with *err on failure.
  virtual int spawn(const std::string& path, std::string* err) = 0;
  // The desktop's default browser on url. false with *err when it cannot be started.
  virtual bool openBrowser(const std::string& url, std::string* err) = 0;

  // Loads the web engine and creates the hidden window with the view in it (title, size in
  // physical pixels, fixed, centred, no developer tools). false (and why) when the engine is
  // unavailable.
  virtual bool createWindow(const std::string& title, Size size, const std::string& origin, std::string* why) = 0;
  virtual void navigate(const std::string& url) = 0;
  virtual void evalScript(const std::string& script) = 0;
  // What the view shows instead of the engine's own page when the control URL cannot be loaded.
  virtual void setErrorPage(const std::string& html) = 0;
  virtual void showWindow() = 0;
  // Shown, but minimised to the task bar.
  virtual void showMinimised() = 0;
  virtual void hideWindow() = 0;
  virtual void destroyWindow() = 0;
  // The window is on screen (shown and not minimised).
  virtual bool windowVisible() = 0;

  // The tray icon with its menu. onItem runs on the window's thread; so does aboutToShow, just
  // before a tray host shows the menu (the connect item's label is set from there); activate is
  // a primary click on the icon; hostChanged when a panel took the icon (true) or there is none
  // to take it (false).
  struct TrayHooks {
    std::function<void(TrayItem)> onItem;
    std::function<void()> aboutToShow;
    std::function<void()> activate;
    std::function<void(bool)> hostChanged;
  };
  virtual void setupTray(TrayHooks hooks) = 0;
  virtual void setPowerLabel(bool connected) = 0;
  // The icon and the tooltip's state line.
  virtual void setTrayState(TrayState state) = 0;
  virtual void removeTray() = 0;

  // A desktop notification (fire and forget).
  virtual void notify(const std::string& summary, const std::string& body) = 0;

  // Called (window's thread) when another copy asked this one to show itself.
  virtual void onShowRequest(std::function<void()> fn) = 0;
  // Called (window's thread) when the page calls trayShow.
  virtual void onTrayShow(std::function<void()> fn) = 0;
  // Called (window's thread) for each of the page's own requests.
  virtual void onPageRequest(std::function<void(const PageRequest&)> fn) = 0;

  // Runs fn on the window's thread.
  virtual void post(std::function<void()> fn) = 0;
  // The event loop, until quit.
  virtual void run() = 0;
  virtual void quit() = 0;
};

std::unique_ptr<Host> makeHost();

// The start-up of gui and its life until the tray's "退出"; returns the exit status.
int runShell(Host& host, const GuiFlags& flags);

}  // namespace varkel::gui
