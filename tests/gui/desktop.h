// A private desktop for the shell's tests: an Xvfb screen, a D-Bus session bus, and a small
// StatusNotifierItem watcher of our own standing in for the panel that shows tray icons. The X
// state is read back with the X11 command-line tools.
#pragma once

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace varkel::testing {

// Runs argv (full program path) and returns what it printed; *status gets its exit status.
std::string runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    int* status = nullptr);

struct Desktop {
  Process xvfb, bus;
  std::string display;  // ":N"
  std::string busAddress;
  int screenWidth = 0, screenHeight = 0;

  // Xvfb with one screen of the given size and a session bus; false (and why) when either
  // cannot start.
  bool start(int width, int height, std::string* why);
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS for programs on this desktop.
  std::map<std::string, std::string> env() const;
};

struct WindowInfo {
  long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  // WM_NORMAL_HINTS min and max size (0 when absent).
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
};

// The largest top-level window named title ("" when none): GTK also names small helper windows.
std::optional<WindowInfo> findWindow(const Desktop& d, const std::string& title);
std::optional<WindowInfo> windowInfo(const Desktop& d, long id);

// Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
bool requestClose(const Desktop& d, long id);

// Saves the window's picture as PNG and returns the number of distinct colours in it (0 on failure).
int screenshot(const Desktop& d, long id, const std::string& path);

struct MenuEntry {
  int id = 0;
  std::string label;
  bool separator = false;
};

// Owns org.kde.StatusNotifierWatcher on the bus and records the items that register; reads and
// clicks their dbusmenu.
class SniWatcher {
 public:
  bool start(const std::string& busAddress, std::string* why);
  ~SniWatcher();

  // The first registered item (bus name, object path), waiting up to the time-out.
  bool waitForItem(std::chrono::milliseconds timeout);
  // The item's menu, top level, via com.canonical.dbusmenu.GetLayout.
  std::vector<MenuEntry> layout();
  std::optional<MenuEntry> entry(const std::string& label);
  // Sends the "clicked" event to the entry with this label; false when absent or the call fails.
  bool click(const std::string& label);
  // As a panel does just before it opens the menu: AboutToShow on the root (false when it fails).
  bool aboutToShow();
  // The item's menu as a panel shows it: AboutToShow, then the layout.
  std::vector<MenuEntry> openMenu();
  // A primary click on the icon.
  bool activate();
  std::string itemProperty(const char* name);
  struct ToolTip {
    std::string icon, title, text;
  };
  ToolTip toolTip();
  // The largest IconPixmap saved as a PNG scaled to size × size; false when there is none.
  bool saveIcon(const std::string& path, int size);

 private:
  std::string menuPath();
  GDBusConnection* conn_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  guint regId_ = 0, ownId_ = 0;
  std::mutex mu_;
  std::string service_, path_;
};

// Owns org.freedesktop.Notifications on the bus, as a desktop's notification daemon does, and
// keeps every Notify call.
class NotificationSink {
 public:
  struct Note {
    std::string app, summary, body;
  };
  bool start(const std::string& busAddress, std::string* why);
  ~NotificationSink();
  std::vector<Note> received();

 private:
  GDBusConnection* conn_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Note> notes_;
};

}  // namespace varkel::testing
