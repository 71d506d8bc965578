// The Linux desktop host: GTK 3 window, the WebKitGTK engine module loaded with dlopen, a
// StatusNotifierItem tray of our own, notifications over org.freedesktop.Notifications, and an
// abstract Unix socket as the per-user single-instance name.
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bin/gui/engine_abi.h"
#include "bin/gui/host.h"
#include "bin/gui/linux/sni_tray.h"
#include "lib/base/json.h"
#include "lib/base/log.h"

namespace varkel::gui {

namespace {

std::string xdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/" + fallback;
}

// The name every copy of this user agrees on: abstract, so nothing is left behind on disk.
socklen_t instanceAddress(sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::string name = "varkel-gui-" + std::to_string(::getuid());
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

int spawnArgv(const std::vector<std::string>& argv, const char* workdir, bool searchPath, std::string* err) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* e = nullptr;
  GPid pid = 0;
  // GLib closes every descriptor above standard error in the child; the child is reaped by the
  // watch below so it never lingers as a zombie.
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | (searchPath ? G_SPAWN_SEARCH_PATH : 0));
  if (!g_spawn_async(workdir, args.data(), nullptr, flags, nullptr, nullptr, &pid, &e)) {
    if (err) *err = e ? e->message : "spawn failed";
    g_clear_error(&e);
    return 0;
  }
  g_child_watch_add(
      pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  return pid;
}

// Why GTK could not open a display: it says nothing itself, so name what it was pointed at.
std::string displayTrouble() {
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v != nullptr && *v != 0 ? v : "(unset)");
  };
  std::string backend = env("GDK_BACKEND");
  std::string why = "cannot open a display (GDK_BACKEND=" + backend + ", WAYLAND_DISPLAY=" + env("WAYLAND_DISPLAY") +
                    ", DISPLAY=" + env("DISPLAY") + ")";
  if (backend.find("wayland") != std::string::npos) why += ": no Wayland compositor answers";
  return why;
}

// Menu ids: the tray items' own numbers, and separators above them.
constexpr int kSeparator1 = 10, kSeparator2 = 11;

class GtkHost final : public Host {
 public:
  Instance claimInstance() override {
    sockaddr_un a;
    socklen_t len = instanceAddress(a);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Instance::kOnly;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 8) == 0) {
      listenFd_ = fd;
      g_unix_fd_add(fd, G_IO_IN, onInstanceConnect, this);
      return Instance::kOnly;
    }
    ::close(fd);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Instance::kOnly;
    Instance out = Instance::kOnly;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
      if (peerIsUs(fd)) {
        (void)!::write(fd, "show\n", 5);
        out = Instance::kOther;
      } else {
        logLine("single-instance name is held by another user's process; not claiming it");
      }
    }
    ::close(fd);
    return out;
  }

  bool openDisplay(std::string* why) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      *why = displayTrouble();
      return false;
    }
    GdkDisplay* d = gdk_display_get_default();
    monitor_ = gdk_display_get_primary_monitor(d);
    if (monitor_ == nullptr && gdk_display_get_n_monitors(d) > 0) monitor_ = gdk_display_get_monitor(d, 0);
    if (monitor_ != nullptr) scale_ = std::max(1, gdk_monitor_get_scale_factor(monitor_));
    return true;
  }

  int systemDPI() override {
    // GTK reports the font DPI per logical pixel; the window scale turns it into physical pixels.
    gint xft = -1;
    g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xft, nullptr);
    double dpi = xft > 0 ? xft / 1024.0 : 96.0;
    return static_cast<int>(std::lround(dpi * scale_));
  }

  int workAreaHeight() override {
    if (monitor_ == nullptr) return 0;
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor_, &r);
    return r.height * scale_;
  }

  int spawn(const std::string& path, std::string* err) override {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return spawnArgv({path}, dir.c_str(), false, err);
  }

  bool openBrowser(const std::string& url, std::string* err) override {
    return spawnArgv({"xdg-open", url}, nullptr, true, err) != 0;
  }

  bool createWindow(const std::string& title, Size size, const std::string& origin, std::string* why) override {
    if (!loadEngine(why)) return false;
    std::string data = xdgDir("XDG_DATA_HOME", ".local/share") + "/Varkel/webview";
    std::string cache = xdgDir("XDG_CACHE_HOME", ".cache") + "/Varkel/webview";
    g_mkdir_with_parents(data.c_str(), 0700);
    g_mkdir_with_parents(cache.c_str(), 0700);
    engineHost_ =
        VarkelEngineHost{this, [](void*, const char* line) { logLine(line); },
                         [](void* self) {
                           auto* h = static_cast<GtkHost*>(self);
                           if (h->trayShow_) h->trayShow_();
                         },
                         [](void* self, const char* uri) {
                           std::string err;
                           if (!static_cast<GtkHost*>(self)->openBrowser(uri, &err)) {
                             logf("opening {} in the browser failed: {}", uri, err);
                           }
                         },
                         [](void* self, const char* event) { static_cast<GtkHost*>(self)->pageRequestEvent(event); }};
    char reason[512] = {};
    view_ = engine_->create(&engineHost_, data.c_str(), cache.c_str(), origin.c_str(), reason, sizeof reason);
    if (view_ == nullptr) {
      *why = std::string("the web view cannot be created: ") + (reason[0] ? reason : "unknown cause");
      return false;
    }
    if (!errorPage_.empty()) engine_->setErrorPage(view_, errorPage_.c_str());

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    // Sizes arrive in physical pixels; GTK lays out in logical ones.
    int w = std::max(1, static_cast<int>(std::lround(static_cast<double>(size.width) / scale_)));
    int h = std::max(1, static_cast<int>(std::lround(static_cast<double>(size.height) / scale_)));
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    std::string icon = iconDir() + "/varkel.svg";
    if (!icon.empty() && std::filesystem::exists(icon)) {
      gtk_window_set_icon_from_file(GTK_WINDOW(window_), icon.c_str(), nullptr);
    } else {
      gtk_window_set_icon_name(GTK_WINDOW(window_), "varkel");
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    return true;
  }

  void navigate(const std::string& url) override {
    if (view_ != nullptr) engine_->load(view_, url.c_str());
  }
  void evalScript(const std::string& script) override {
    if (view_ != nullptr) engine_->eval(view_, script.c_str());
  }
  void setErrorPage(const std::string& html) override {
    errorPage_ = html;
    if (view_ != nullptr) engine_->setErrorPage(view_, html.c_str());
  }
  bool windowVisible() override {
    if (window_ == nullptr || !gtk_widget_get_visible(window_)) return false;
    GdkWindow* w = gtk_widget_get_window(window_);
    return w == nullptr || (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) == 0;
  }

  void showWindow() override {
    if (window_ == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void showMinimised() override {
    if (window_ == nullptr) return;
    gtk_window_iconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
  }
  void hideWindow() override {
    if (window_ != nullptr) gtk_widget_hide(window_);
  }
  void destroyWindow() override {
    if (window_ == nullptr) return;
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }

  void setupTray(TrayHooks hooks) override {
    hooks_ = std::move(hooks);
    if (bus_ == nullptr) {
      GError* err = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (bus_ == nullptr) {
        logf("tray icon add failed: no session bus: {}", err ? err->message : "?");
        g_clear_error(&err);
        return;
      }
    }
    std::vector<TrayMenuItem> items{
        {static_cast<int>(TrayItem::kShow), "显示", false},
        {kSeparator1, "", true},
        {static_cast<int>(TrayItem::kPower), powerLabel(false), false},
        {static_cast<int>(TrayItem::kSwitchAccount), "切换账号", false},
        {kSeparator2, "", true},
        {static_cast<int>(TrayItem::kQuit), "退出", false},
    };
    std::string dir = iconDir();
    // The theme root above hicolor/: hosts look "varkel-connected" up there.
    std::string themeRoot;
    if (!dir.empty()) themeRoot = std::filesystem::path(dir).parent_path().parent_path().parent_path().string();
    SniTray::Hooks h;
    h.clicked = [this](int id) {
      if (hooks_.onItem) hooks_.onItem(static_cast<TrayItem>(id));
    };
    h.aboutToShow = [this] {
      if (hooks_.aboutToShow) hooks_.aboutToShow();
    };
    h.activate = [this] {
      if (hooks_.activate) hooks_.activate();
    };
    h.hostChanged = [this](bool registered, const std::string& why) {
      if (registered == trayHost_ && (registered || reportedNoHost_)) return;
      trayHost_ = registered;
      if (registered) {
        logLine("tray: icon shown by the panel");
      } else {
        reportedNoHost_ = true;
        logf("tray icon add failed: {}", why.empty() ? "the panel refused it" : why);
      }
      if (hooks_.hostChanged) hooks_.hostChanged(registered);
    };
    tray_ = std::make_unique<SniTray>(bus_, kProductTitle, themeRoot, std::move(items), std::move(h));
    std::string why;
    if (!tray_->start(&why)) {
      logf("tray icon add failed: {}", why);
      tray_.reset();
      return;
    }
    setTrayState(TrayState::kDisconnected);
  }

  void setPowerLabel(bool connected) override {
    if (tray_) tray_->setLabel(static_cast<int>(TrayItem::kPower), powerLabel(connected));
  }

  void setTrayState(TrayState state) override {
    if (!tray_) return;
    std::string name = trayIconName(state);
    std::string dir = iconDir();
    std::string file = dir.empty() ? std::string() : dir + "/" + name + ".svg";
    std::error_code ec;
    if (!file.empty() && !std::filesystem::exists(file, ec)) file.clear();
    tray_->setIcon(name, file);
    tray_->setToolTip(trayStateText(state));
  }

  void removeTray() override {
    if (!tray_) return;
    tray_->stop();
    tray_.reset();
    trayHost_ = false;
  }

  void notify(const std::string& summary, const std::string& body) override {
    if (bus_ == nullptr) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) {
      logf("notification not shown (no session bus): {}: {}", summary, body);
      return;
    }
    std::string dir = iconDir();
    std::string icon = !dir.empty() && std::filesystem::exists(dir + "/varkel.svg") ? dir + "/varkel.svg" : "varkel";
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("varkel-gui"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    const gchar* noActions[] = {nullptr};
    g_dbus_connection_call(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susss^asa{sv}i)", kProductTitle, 0u, icon.c_str(), summary.c_str(), body.c_str(), noActions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer) {
          GError* err = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          if (r != nullptr) g_variant_unref(r);
          if (err != nullptr) {
            logf("notification not shown: {}", err->message);
            g_error_free(err);
          }
        },
        nullptr);
  }

  void onShowRequest(std::function<void()> fn) override { showRequest_ = std::move(fn); }
  void onTrayShow(std::function<void()> fn) override { trayShow_ = std::move(fn); }
  void onPageRequest(std::function<void(const PageRequest&)> fn) override { pageRequest_ = std::move(fn); }

  void post(std::function<void()> fn) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void run() override {
    loop_ = g_main_loop_new(nullptr, FALSE);
    // A session ending sends SIGTERM: leave the way "退出" does, minus the quit request, so the
    // tray item goes away and the engine can write the page's storage.
    auto stop = [](gpointer self) -> gboolean {
      auto* h = static_cast<GtkHost*>(self);
      h->removeTray();
      h->destroyWindow();
      h->quit();
      return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, stop, this);
    g_unix_signal_add(SIGINT, stop, this);
    g_main_loop_run(loop_);
  }
  void quit() override {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

 private:
  void pageRequestEvent(const char* event) {
    auto j = json::parse(event != nullptr ? event : "", nullptr, false);
    if (j.is_discarded() || !j.is_object() || !pageRequest_) return;
    PageRequest r;
    r.started = j.value("phase", "") == "start";
    r.path = j.value("path", "");
    r.ok = j.value("ok", false);
    r.error = j.value("error", "");
    pageRequest_(r);
  }

  bool loadEngine(std::string* whyOut) {
    std::string dir = exeDir();
    const std::string candidates[] = {dir + "/varkel-gui-webkit.so", dir + "/../lib/varkel/varkel-gui-webkit.so"};
    std::string why = "module not found";
    for (const auto& path : candidates) {
      if (!std::filesystem::exists(path)) continue;
      void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) {
        const char* e = ::dlerror();
        why = e ? e : "dlopen failed";
        continue;
      }
      auto entry = reinterpret_cast<VarkelEngineEntry>(::dlsym(lib, "varkel_engine"));
      const VarkelEngine* engine = entry ? entry() : nullptr;
      if (engine == nullptr || engine->abi != kVarkelEngineAbi) {
        why = path + ": not a compatible engine module";
        continue;
      }
      engine_ = engine;
      return true;
    }
    *whyOut = "web engine: " + why;
    return false;
  }

  // Installed: <prefix>/bin/gui and <prefix>/share/icons/hicolor/scalable/apps/varkel.svg; the
  // build tree has the same layout.
  static std::string iconDir() {
    auto dir = (std::filesystem::path(exeDir()) / ".." / "share/icons/hicolor/scalable/apps").lexically_normal();
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? dir.string() : std::string();
  }

  static gboolean onInstanceConnect(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return G_SOURCE_CONTINUE;
    if (peerIsUs(c)) {
      timeval tv{0, 500000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[16] = {};
      ssize_t n = ::read(c, buf, sizeof buf - 1);
      if (n >= 4 && std::strncmp(buf, "show", 4) == 0 && self->showRequest_) self->showRequest_();
    }
    ::close(c);
    return G_SOURCE_CONTINUE;
  }

  static gboolean onDelete(GtkWidget* w, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    // Without a tray host there would be no way back to a hidden window.
    if (self->trayHost_) {
      gtk_widget_hide(w);
    } else {
      gtk_window_iconify(GTK_WINDOW(w));
    }
    return TRUE;
  }

  int listenFd_ = -1;
  GdkMonitor* monitor_ = nullptr;
  int scale_ = 1;
  const VarkelEngine* engine_ = nullptr;
  VarkelEngineHost engineHost_{};
  void* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::string errorPage_;
  std::unique_ptr<SniTray> tray_;
  bool trayHost_ = false, reportedNoHost_ = false;
  GDBusConnection* bus_ = nullptr;  // kept for the process's life
  GMainLoop* loop_ = nullptr;
  TrayHooks hooks_;
  std::function<void()> showRequest_, trayShow_;
  std::function<void(const PageRequest&)> pageRequest_;
};

}  // namespace

std::unique_ptr<Host> makeHost() {
  g_set_prgname("varkel-gui");
  return std::make_unique<GtkHost>();
}

}  // namespace varkel::gui
