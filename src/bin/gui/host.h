// What the desktop shell needs of the platform. The start-up order and the tray's actions
// (shell_main.cpp) are written once against this; linux/ fills it with GTK, WebKitGTK (a module
// loaded at run time) and an AppIndicator tray.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bin/gui/shell.h"

namespace varkel::gui {

enum class Instance { Only, Other };

class Host {
 public:
  virtual ~Host() = default;

  // Claims the per-user single-instance name. Other: another copy of this user holds it and has
  // been asked to show its window.
  virtual Instance claimInstance() = 0;
  // Connects to the display; false when there is none.
  virtual bool openDisplay() = 0;
  // The screen's DPI in physical pixels (toolkit scale included) and the work area's height in
  // physical pixels (0 when unknown). Valid after openDisplay.
  virtual int systemDPI() = 0;
  virtual int workAreaHeight() = 0;

  // Starts the program with no arguments in its own folder, sharing standard output and error,
  // no other descriptors; reaped when it ends. false with *err on failure.
  virtual bool spawn(const std::string& path, std::string* err) = 0;
  // The desktop's default browser on url. false with *err when it cannot be started.
  virtual bool openBrowser(const std::string& url, std::string* err) = 0;

  // Loads the web engine and creates the hidden window with the view in it (title, size in
  // physical pixels, fixed, centred, no developer tools). false when the engine is unavailable.
  virtual bool createWindow(const std::string& title, Size size, const std::string& origin) = 0;
  virtual void navigate(const std::string& url) = 0;
  virtual void evalScript(const std::string& script) = 0;
  virtual void showWindow() = 0;
  virtual void hideWindow() = 0;
  virtual void destroyWindow() = 0;

  // The tray icon with its menu; onItem runs on the window's thread.
  virtual void setupTray(std::function<void(TrayItem)> onItem) = 0;
  virtual void setPowerLabel(bool connected) = 0;
  virtual void removeTray() = 0;

  // Called (window's thread) when another copy asked this one to show itself.
  virtual void onShowRequest(std::function<void()> fn) = 0;
  // Called (window's thread) when the page calls trayShow.
  virtual void onTrayShow(std::function<void()> fn) = 0;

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
