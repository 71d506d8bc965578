#include "bin/gui/linux/sni_tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>

namespace varkel::gui {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

const char* kMenuXml = R"XML(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)XML";

GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

struct Click {
  int id;
  std::function<void(int)> fn;
};

}  // namespace

SniTray::SniTray(GDBusConnection* bus, std::string title, std::string iconThemePath, std::vector<TrayMenuItem> items,
                 Hooks hooks)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      title_(std::move(title)),
      themePath_(std::move(iconThemePath)),
      items_(std::move(items)),
      hooks_(std::move(hooks)),
      tooltip_(title_) {}

SniTray::~SniTray() {
  stop();
  g_object_unref(bus_);
}

bool SniTray::start(std::string* why) {
  static const GDBusInterfaceVTable itemVTable = {itemMethod, itemProperty, nullptr, {}};
  static const GDBusInterfaceVTable menuVTable = {menuMethod, menuProperty, nullptr, {}};
  GError* err = nullptr;
  GDBusNodeInfo* item = g_dbus_node_info_new_for_xml(kItemXml, &err);
  GDBusNodeInfo* menu = item ? g_dbus_node_info_new_for_xml(kMenuXml, &err) : nullptr;
  if (item != nullptr && menu != nullptr) {
    itemReg_ =
        g_dbus_connection_register_object(bus_, kItemPath, item->interfaces[0], &itemVTable, this, nullptr, &err);
    if (itemReg_ != 0) {
      menuReg_ =
          g_dbus_connection_register_object(bus_, kMenuPath, menu->interfaces[0], &menuVTable, this, nullptr, &err);
    }
  }
  if (item) g_dbus_node_info_unref(item);
  if (menu) g_dbus_node_info_unref(menu);
  if (menuReg_ == 0) {
    *why = err ? err->message : "cannot export the tray item";
    g_clear_error(&err);
    stop();
    return false;
  }
  // Items own a bus name of this pattern; the watcher follows its owner to see us leave.
  busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  GVariant* r =
      g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", busName_.c_str(), 4u /* do not queue */),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  guint reply = 0;
  if (r != nullptr) {
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
  }
  if (reply != 1) {
    *why = "cannot own " + busName_ + (err ? std::string(": ") + err->message : std::string());
    g_clear_error(&err);
    stop();
    return false;
  }
  cancel_ = g_cancellable_new();
  watchId_ = g_bus_watch_name_on_connection(
      bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<SniTray*>(self)->registerWithWatcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<SniTray*>(data);
        self->registered_ = false;
        if (self->hooks_.hostChanged) self->hooks_.hostChanged(false, "no StatusNotifierWatcher on the session bus");
      },
      this, nullptr);
  return true;
}

void SniTray::registerWithWatcher() {
  g_dbus_connection_call(
      bus_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
      g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, cancel_,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(err);
          return;  // the tray went away meanwhile; data is gone
        }
        auto* self = static_cast<SniTray*>(data);
        self->registered_ = r != nullptr;
        std::string why = err ? err->message : "";
        if (r) g_variant_unref(r);
        g_clear_error(&err);
        if (self->hooks_.hostChanged) self->hooks_.hostChanged(self->registered_, why);
      },
      this);
}

void SniTray::stop() {
  if (cancel_ != nullptr) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    cancel_ = nullptr;
  }
  if (watchId_ != 0) g_bus_unwatch_name(watchId_);
  watchId_ = 0;
  if (itemReg_ != 0) g_dbus_connection_unregister_object(bus_, itemReg_);
  if (menuReg_ != 0) g_dbus_connection_unregister_object(bus_, menuReg_);
  itemReg_ = menuReg_ = 0;
  if (!busName_.empty()) {
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", busName_.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    busName_.clear();
  }
  registered_ = false;
}

void SniTray::emitItem(const char* signal, GVariant* args) {
  if (itemReg_ == 0) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, args, nullptr);
}

void SniTray::setIcon(const std::string& name, const std::string& svgPath) {
  if (name == iconName_) return;
  iconName_ = name;
  pixmaps_.clear();
  for (int size : {16, 22, 24, 32, 48, 64}) {
    if (svgPath.empty()) break;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_size(svgPath.c_str(), size, size, nullptr);
    if (pb == nullptr) break;
    GdkPixbuf* rgba =
        gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba), stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    Pixmap pm{w, h, {}};
    pm.argb.reserve(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        const guchar* p = px + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4;
        pm.argb.insert(pm.argb.end(), {p[3], p[0], p[1], p[2]});
      }
    }
    pixmaps_.push_back(std::move(pm));
    g_object_unref(rgba);
    g_object_unref(pb);
  }
  emitItem("NewIcon");
  emitItem("NewToolTip");
}

void SniTray::setToolTip(const std::string& text) {
  if (text == tooltip_) return;
  tooltip_ = text;
  emitItem("NewToolTip");
}

void SniTray::setLabel(int id, const std::string& label) {
  for (auto& it : items_) {
    if (it.id != id || it.label == label) continue;
    it.label = label;
    revision_++;
    if (menuReg_ == 0) return;
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_add(&updated, "(i@a{sv})", id, itemProperties(it));
    g_dbus_connection_emit_signal(
        bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
        g_variant_new("(a(ia{sv})@a(ias))", &updated, g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
        nullptr);
    g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
  }
}

GVariant* SniTray::pixmaps() const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& pm : pixmaps_) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pm.argb.data(), pm.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", pm.width, pm.height, bytes);
  }
  return g_variant_builder_end(&b);
}

GVariant* SniTray::itemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                                GError** error, gpointer data) {
  auto* self = static_cast<SniTray*>(data);
  std::string p = prop;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("varkel-gui");
  if (p == "Title") return g_variant_new_string(self->title_.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconThemePath") return g_variant_new_string(self->themePath_.c_str());
  if (p == "IconName") return g_variant_new_string(self->iconName_.c_str());
  if (p == "IconPixmap") return self->pixmaps();
  if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName") return g_variant_new_string("");
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return emptyPixmaps();
  if (p == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", self->iconName_.c_str(), emptyPixmaps(), self->title_.c_str(),
                         self->tooltip_.c_str());
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
  return nullptr;
}

void SniTray::itemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                         GDBusMethodInvocation* inv, gpointer data) {
  auto* self = static_cast<SniTray*>(data);
  g_dbus_method_invocation_return_value(inv, nullptr);
  // Activate is the primary click; the menu itself comes over dbusmenu, so the secondary click
  // and ContextMenu have nothing of their own to do.
  if (g_strcmp0(method, "Activate") == 0 && self->hooks_.activate) self->hooks_.activate();
}

const TrayMenuItem* SniTray::find(int id) const {
  for (const auto& it : items_) {
    if (it.id == id) return &it;
  }
  return nullptr;
}

GVariant* SniTray::itemProperties(const TrayMenuItem& item) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (item.separator) {
    g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(item.label.c_str()));
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
  }
  g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&b);
}

GVariant* SniTray::itemLayout(const TrayMenuItem& item) const {
  return g_variant_new("(i@a{sv}@av)", item.id, itemProperties(item),
                       g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
}

GVariant* SniTray::rootLayout(int depth) const {
  GVariantBuilder props, children;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (const auto& it : items_) g_variant_builder_add(&children, "v", itemLayout(it));
  }
  return g_variant_new("(ia{sv}av)", 0, &props, &children);
}

bool SniTray::runAboutToShow() {
  guint before = revision_;
  if (hooks_.aboutToShow) hooks_.aboutToShow();
  return revision_ != before;
}

void SniTray::menuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* self = static_cast<SniTray*>(data);
  std::string m = method;
  if (m == "GetLayout") {
    gint parent = 0, depth = -1;
    g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
    if (parent == 0) {
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(u@(ia{sv}av))", self->revision_, self->rootLayout(depth)));
    } else if (const TrayMenuItem* it = self->find(parent)) {
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(u@(ia{sv}av))", self->revision_, self->itemLayout(*it)));
    } else {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
    }
    return;
  }
  if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai@as)", &ids, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gint id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (const TrayMenuItem* it = self->find(id))
        g_variant_builder_add(&b, "(i@a{sv})", id, self->itemProperties(*it));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    return;
  }
  if (m == "GetProperty") {
    gint id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    const TrayMenuItem* it = self->find(id);
    GVariant* v = nullptr;
    if (it != nullptr) {
      GVariant* all = self->itemProperties(*it);
      v = g_variant_lookup_value(all, name, nullptr);
      g_variant_unref(g_variant_ref_sink(all));
    }
    if (v == nullptr) {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
    } else {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
      g_variant_unref(v);
    }
    return;
  }
  if (m == "Event" || m == "EventGroup") {
    std::vector<std::pair<int, std::string>> events;
    if (m == "Event") {
      gint id = 0;
      const gchar* ev = nullptr;
      g_variant_get(params, "(i&svu)", &id, &ev, nullptr, nullptr);
      events.emplace_back(id, ev);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      GVariantIter* iter = nullptr;
      g_variant_get(params, "(a(isvu))", &iter);
      gint id = 0;
      const gchar* ev = nullptr;
      GVariant* v = nullptr;
      guint32 ts = 0;
      while (g_variant_iter_next(iter, "(i&svu)", &id, &ev, &v, &ts)) {
        events.emplace_back(id, ev);
        g_variant_unref(v);
      }
      g_variant_iter_free(iter);
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    }
    for (const auto& [id, ev] : events) {
      if (id == 0 && ev == "opened") {
        // Hosts that skip AboutToShow still say so when the menu opens: the label follows then.
        self->runAboutToShow();
      } else if (ev == "clicked" && self->find(id) != nullptr && !self->find(id)->separator && self->hooks_.clicked) {
        // After the reply: an item's action may take seconds (quit waits for its answer).
        auto* c = new Click{id, self->hooks_.clicked};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
              auto* click = static_cast<Click*>(p);
              click->fn(click->id);
              return G_SOURCE_REMOVE;
            },
            c, [](gpointer p) { delete static_cast<Click*>(p); });
      }
    }
    return;
  }
  if (m == "AboutToShow") {
    gint id = 0;
    g_variant_get(params, "(i)", &id);
    bool changed = id == 0 && self->runAboutToShow();
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", changed));
    return;
  }
  if (m == "AboutToShowGroup") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai)", &ids);
    gint id = 0;
    bool root = false;
    while (g_variant_iter_next(ids, "i", &id)) root = root || id == 0;
    g_variant_iter_free(ids);
    GVariantBuilder updates;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    if (root && self->runAboutToShow()) g_variant_builder_add(&updates, "i", 0);
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(ai@ai)", &updates, g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    return;
  }
  g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
}

GVariant* SniTray::menuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                                GError** error, gpointer data) {
  auto* self = static_cast<SniTray*>(data);
  std::string p = prop;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") {
    const gchar* paths[] = {self->themePath_.c_str(), nullptr};
    return g_variant_new_strv(paths, self->themePath_.empty() ? 0 : 1);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
  return nullptr;
}

}  // namespace varkel::gui
