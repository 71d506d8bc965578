#include "tests/gui/desktop.h"

#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cctype>
#include <future>
#include <sstream>

namespace varkel::testing {

std::string runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int* status) {
  Process p = Process::start(argv, env);
  int st = p.wait(std::chrono::seconds(20));
  if (status != nullptr) *status = st;
  return p.output();
}

namespace {

// The first line of a child's output for which pick returns a value, waiting up to 10 s.
std::string firstLine(Process& p, const std::function<bool(const std::string&)>& pick) {
  std::string found;
  wait_until(
      [&] {
        std::istringstream in(p.output());
        for (std::string line; std::getline(in, line);) {
          if (pick(line)) {
            found = line;
            return true;
          }
        }
        return !p.running();
      },
      std::chrono::seconds(10));
  return found;
}

int intAfter(const std::string& text, const std::string& key) {
  auto i = text.find(key);
  return i == std::string::npos ? 0 : std::atoi(text.c_str() + i + key.size());
}

}  // namespace

bool Desktop::start(int width, int height, std::string* why) {
  screenWidth = width;
  screenHeight = height;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  xvfb = Process::start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
  std::string n = firstLine(xvfb, [](const std::string& l) {
    return !l.empty() && std::all_of(l.begin(), l.end(), [](unsigned char c) { return std::isdigit(c); });
  });
  if (n.empty()) {
    *why = "Xvfb did not start: " + xvfb.output();
    return false;
  }
  display = ":" + n;
  bus = Process::start(
      {"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--print-address=1"});
  busAddress = firstLine(bus, [](const std::string& l) { return l.rfind("unix:", 0) == 0; });
  if (busAddress.empty()) {
    *why = "dbus-daemon did not start: " + bus.output();
    return false;
  }
  return true;
}

std::map<std::string, std::string> Desktop::env() const {
  return {{"DISPLAY", display},
          {"DBUS_SESSION_BUS_ADDRESS", busAddress},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"WAYLAND_DISPLAY", ""}};
}

std::optional<WindowInfo> windowInfo(const Desktop& d, long id) {
  int st = 0;
  std::string out = runTool({"/usr/bin/xwininfo", "-id", std::to_string(id)}, d.env(), &st);
  if (st != 0) return std::nullopt;
  WindowInfo w;
  w.id = id;
  w.x = intAfter(out, "Absolute upper-left X:");
  w.y = intAfter(out, "Absolute upper-left Y:");
  w.width = intAfter(out, "Width:");
  w.height = intAfter(out, "Height:");
  w.viewable = out.find("Map State: IsViewable") != std::string::npos;
  std::string hints = runTool({"/usr/bin/xprop", "-id", std::to_string(id), "WM_NORMAL_HINTS"}, d.env());
  w.minW = intAfter(hints, "program specified minimum size:");
  w.maxW = intAfter(hints, "program specified maximum size:");
  if (auto i = hints.find("program specified minimum size:"); i != std::string::npos) {
    w.minH = intAfter(hints.substr(i), " by ");
  }
  if (auto i = hints.find("program specified maximum size:"); i != std::string::npos) {
    w.maxH = intAfter(hints.substr(i), " by ");
  }
  return w;
}

std::optional<WindowInfo> findWindow(const Desktop& d, const std::string& title) {
  std::string out = runTool({"/usr/bin/xdotool", "search", "--name", "^" + title + "$"}, d.env());
  std::optional<WindowInfo> best;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    auto w = windowInfo(d, std::atol(line.c_str()));
    if (w && (!best || w->width * w->height > best->width * best->height)) best = w;
  }
  return best;
}

bool requestClose(const Desktop& d, long id) {
  Display* dpy = XOpenDisplay(d.display.c_str());
  if (dpy == nullptr) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(id);
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status ok = XSendEvent(dpy, static_cast<Window>(id), False, NoEventMask, &ev);
  XFlush(dpy);
  XCloseDisplay(dpy);
  return ok != 0;
}

int screenshot(const Desktop& d, long id, const std::string& path) {
  int st = 0;
  runTool({"/usr/bin/import", "-window", std::to_string(id), path}, d.env(), &st);
  if (st != 0) return 0;
  std::string colours = runTool({"/usr/bin/identify", "-format", "%k", path}, {}, &st);
  return st == 0 ? std::atoi(colours.c_str()) : 0;
}

// ---- the watcher

namespace {

const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct WatcherState {
  std::mutex* mu;
  std::string* service;
  std::string* path;
};

}  // namespace

bool SniWatcher::start(const std::string& busAddress, std::string* why) {
  std::promise<std::string> ready;
  auto done = ready.get_future();
  thread_ = std::thread([this, busAddress, &ready] {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) {
      ready.set_value(std::string("bus: ") + (err ? err->message : "?"));
      g_clear_error(&err);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer data) {
          auto* self = static_cast<SniWatcher*>(data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* arg = nullptr;
            g_variant_get(params, "(&s)", &arg);
            std::string a = arg ? arg : "";
            std::lock_guard lk(self->mu_);
            if (!a.empty() && a[0] == '/') {
              self->service_ = sender;
              self->path_ = a;
            } else {
              self->service_ = a;
              self->path_ = "/StatusNotifierItem";
            }
            std::string full = self->service_ + self->path_;
            g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered", g_variant_new("(s)", full.c_str()), nullptr);
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
           gpointer data) -> GVariant* {
          auto* self = static_cast<SniWatcher*>(data);
          if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          std::lock_guard lk(self->mu_);
          if (!self->service_.empty()) g_variant_builder_add(&b, "s", (self->service_ + self->path_).c_str());
          return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    regId_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                               nullptr, &err);
    g_dbus_node_info_unref(info);
    if (regId_ == 0) {
      ready.set_value(std::string("register: ") + (err ? err->message : "?"));
      g_clear_error(&err);
      return;
    }
    GVariant* r =
        g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    guint reply = 0;
    if (r != nullptr) {
      g_variant_get(r, "(u)", &reply);
      g_variant_unref(r);
    }
    if (reply != 1) {
      ready.set_value("cannot own org.kde.StatusNotifierWatcher");
      g_clear_error(&err);
      return;
    }
    ready.set_value("");
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  std::string e = done.get();
  if (!e.empty()) {
    *why = e;
    return false;
  }
  return true;
}

SniWatcher::~SniWatcher() {
  if (loop_ != nullptr) {
    GMainLoop* loop = loop_;
    g_main_context_invoke(
        ctx_,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  }
  if (thread_.joinable()) thread_.join();
  if (conn_ != nullptr) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (ctx_ != nullptr) g_main_context_unref(ctx_);
}

bool SniWatcher::waitForItem(std::chrono::milliseconds timeout) {
  return wait_until(
      [this] {
        std::lock_guard lk(mu_);
        return !service_.empty();
      },
      timeout);
}

std::string SniWatcher::itemProperty(const char* name) {
  std::string service, path;
  {
    std::lock_guard lk(mu_);
    service = service_;
    path = path_;
  }
  if (service.empty()) return {};
  GVariant* r = g_dbus_connection_call_sync(conn_, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return {};
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::string SniWatcher::menuPath() { return itemProperty("Menu"); }

std::vector<MenuEntry> SniWatcher::layout() {
  std::vector<MenuEntry> out;
  std::string menu = menuPath();
  std::string service;
  {
    std::lock_guard lk(mu_);
    service = service_;
  }
  if (menu.empty()) return out;
  GVariant* r =
      g_dbus_connection_call_sync(conn_, service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                  G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return out;
  GVariant* root = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); i++) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(item, "(i@a{sv}av)", &e.id, &props, nullptr);
    const gchar* s = nullptr;
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.separator = g_strcmp0(s, "separator") == 0;
    if (visible) out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

std::optional<MenuEntry> SniWatcher::entry(const std::string& label) {
  for (const auto& e : layout()) {
    if (!e.separator && e.label == label) return e;
  }
  return std::nullopt;
}

bool SniWatcher::click(const std::string& label) {
  auto e = entry(label);
  if (!e) return false;
  std::string service;
  {
    std::lock_guard lk(mu_);
    service = service_;
  }
  GError* err = nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(conn_, service.c_str(), menuPath().c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", e->id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_clear_error(&err);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

bool SniWatcher::aboutToShow() {
  std::string service, menu = menuPath();
  {
    std::lock_guard lk(mu_);
    service = service_;
  }
  if (menu.empty()) return false;
  GVariant* r = g_dbus_connection_call_sync(conn_, service.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                            "AboutToShow", g_variant_new("(i)", 0), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

std::vector<MenuEntry> SniWatcher::openMenu() {
  if (!aboutToShow()) return {};
  return layout();
}

bool SniWatcher::activate() {
  std::string service, path;
  {
    std::lock_guard lk(mu_);
    service = service_;
    path = path_;
  }
  GVariant* r =
      g_dbus_connection_call_sync(conn_, service.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "Activate",
                                  g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

namespace {

// The item's property as a value (nullptr when it cannot be read); unref when done.
GVariant* readItemProperty(GDBusConnection* conn, const std::string& service, const std::string& path,
                           const char* name) {
  if (service.empty()) return nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

}  // namespace

SniWatcher::ToolTip SniWatcher::toolTip() {
  std::string service, path;
  {
    std::lock_guard lk(mu_);
    service = service_;
    path = path_;
  }
  ToolTip t;
  GVariant* v = readItemProperty(conn_, service, path, "ToolTip");
  if (v == nullptr) return t;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar *icon = nullptr, *title = nullptr, *text = nullptr;
    g_variant_get(v, "(&s@a(iiay)&s&s)", &icon, nullptr, &title, &text);
    t = {icon, title, text};
  }
  g_variant_unref(v);
  return t;
}

bool SniWatcher::saveIcon(const std::string& file, int size) {
  std::string service, path;
  {
    std::lock_guard lk(mu_);
    service = service_;
    path = path_;
  }
  GVariant* v = readItemProperty(conn_, service, path, "IconPixmap");
  if (v == nullptr) return false;
  int bestW = 0, bestH = 0;
  std::vector<guchar> rgba;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  gint w = 0, h = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
    gsize n = 0;
    const auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &n, 1));
    if (w > bestW && n == static_cast<gsize>(w) * h * 4) {
      bestW = w;
      bestH = h;
      rgba.resize(n);
      for (gsize i = 0; i < n; i += 4) {  // network-order ARGB to RGBA
        rgba[i] = argb[i + 1];
        rgba[i + 1] = argb[i + 2];
        rgba[i + 2] = argb[i + 3];
        rgba[i + 3] = argb[i];
      }
    }
    g_variant_unref(bytes);
  }
  g_variant_unref(v);
  if (bestW == 0) return false;
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, bestW, bestH, bestW * 4, nullptr, nullptr);
  GdkPixbuf* big = gdk_pixbuf_scale_simple(pb, size, size, GDK_INTERP_NEAREST);
  gboolean ok = gdk_pixbuf_save(big, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(big);
  g_object_unref(pb);
  return ok;
}

// ---- the notification sink

namespace {

const char* kNotificationsXml = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)XML";

}  // namespace

bool NotificationSink::start(const std::string& busAddress, std::string* why) {
  std::promise<std::string> ready;
  auto done = ready.get_future();
  thread_ = std::thread([this, busAddress, &ready] {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) {
      ready.set_value(std::string("bus: ") + (err ? err->message : "?"));
      g_clear_error(&err);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer data) {
          auto* self = static_cast<NotificationSink*>(data);
          if (g_strcmp0(method, "Notify") == 0) {
            const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                          nullptr);
            std::lock_guard lk(self->mu_);
            self->notes_.push_back({app, summary, body});
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint>(self->notes_.size())));
          } else if (g_strcmp0(method, "GetCapabilities") == 0) {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
          } else if (g_strcmp0(method, "GetServerInformation") == 0) {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "sink", "test", "1", "1.2"));
          } else {
            g_dbus_method_invocation_return_value(inv, nullptr);
          }
        },
        nullptr,
        nullptr,
        {}};
    guint reg = g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                                  this, nullptr, &err);
    g_dbus_node_info_unref(info);
    if (reg == 0) {
      ready.set_value(std::string("register: ") + (err ? err->message : "?"));
      g_clear_error(&err);
      return;
    }
    GVariant* r =
        g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    guint reply = 0;
    if (r != nullptr) {
      g_variant_get(r, "(u)", &reply);
      g_variant_unref(r);
    }
    g_clear_error(&err);
    if (reply != 1) {
      ready.set_value("cannot own org.freedesktop.Notifications");
      return;
    }
    ready.set_value("");
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  std::string e = done.get();
  if (!e.empty()) {
    *why = e;
    return false;
  }
  return true;
}

NotificationSink::~NotificationSink() {
  if (loop_ != nullptr) {
    GMainLoop* loop = loop_;
    g_main_context_invoke(
        ctx_,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  }
  if (thread_.joinable()) thread_.join();
  if (conn_ != nullptr) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (ctx_ != nullptr) g_main_context_unref(ctx_);
}

std::vector<NotificationSink::Note> NotificationSink::received() {
  std::lock_guard lk(mu_);
  return notes_;
}

}  // namespace varkel::testing
