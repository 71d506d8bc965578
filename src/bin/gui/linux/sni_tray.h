// A tray icon as a StatusNotifierItem of our own on the session bus (org.kde.StatusNotifierItem,
// registered with org.kde.StatusNotifierWatcher), its menu served as com.canonical.dbusmenu.
// Panels of KDE Plasma, GNOME's AppIndicator extension, Xfce, waybar and others show such items;
// unlike a library indicator this one answers Activate (a left click) and learns when its menu
// is about to open.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

namespace varkel::gui {

struct TrayMenuItem {
  int id = 0;  // > 0; separators get ids of their own too
  std::string label;
  bool separator = false;
};

class SniTray {
 public:
  struct Hooks {
    std::function<void(int id)> clicked;  // run from the main loop after the D-Bus call returned
    std::function<void()> aboutToShow;    // run before answering: labels set here are shown
    std::function<void()> activate;
    // A watcher took the item (true), refused it or went away (false).
    std::function<void(bool registered, const std::string& why)> hostChanged;
  };

  SniTray(GDBusConnection* bus, std::string title, std::string iconThemePath, std::vector<TrayMenuItem> items,
          Hooks hooks);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  // Exports the item and its menu, owns the item's bus name and registers with the watcher
  // whenever one is (or comes) on the bus. false (and why) when the objects cannot be exported.
  bool start(std::string* why);
  // Leaves the bus: the watcher sees the item's name go and drops the icon.
  void stop();

  // The icon by name (looked up in the icon theme and in iconThemePath) and as pixmaps drawn from
  // svgPath for hosts that do not look names up ("" draws none).
  void setIcon(const std::string& name, const std::string& svgPath);
  void setToolTip(const std::string& text);
  void setLabel(int id, const std::string& label);

 private:
  static void itemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         GDBusMethodInvocation*, gpointer);
  static GVariant* itemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                gpointer);
  static void menuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         GDBusMethodInvocation*, gpointer);
  static GVariant* menuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                gpointer);
  void registerWithWatcher();
  void emitItem(const char* signal, GVariant* args = nullptr);
  GVariant* pixmaps() const;
  GVariant* itemLayout(const TrayMenuItem& item) const;
  GVariant* itemProperties(const TrayMenuItem& item) const;
  GVariant* rootLayout(int depth) const;
  bool runAboutToShow();  // true when the layout changed
  const TrayMenuItem* find(int id) const;

  GDBusConnection* bus_;
  std::string title_, themePath_, busName_;
  std::vector<TrayMenuItem> items_;
  Hooks hooks_;
  std::string iconName_ = "", tooltip_;
  struct Pixmap {
    int width, height;
    std::vector<unsigned char> argb;  // network byte order
  };
  std::vector<Pixmap> pixmaps_;
  guint revision_ = 1;
  guint itemReg_ = 0, menuReg_ = 0, watchId_ = 0;
  bool registered_ = false;
  GCancellable* cancel_ = nullptr;
};

}  // namespace varkel::gui
