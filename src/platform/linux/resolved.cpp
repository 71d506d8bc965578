#include "platform/linux/resolved.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <sys/socket.h>

#include <memory>

namespace varkel::platform::resolved {

namespace {

constexpr const char* kName = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr int kCallTimeoutMs = 10000;

struct ConnUnref {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using Conn = std::unique_ptr<GDBusConnection, ConnUnref>;

std::string take(GError* e) {
  std::string s = e != nullptr ? e->message : "unknown error";
  if (e != nullptr) g_error_free(e);
  return s;
}

// A connection of our own to the system bus (not the process-wide shared one), closed after use.
Conn systemBus(std::string& why) {
  GError* err = nullptr;
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (addr == nullptr) {
    why = take(err);
    return nullptr;
  }
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(addr, flags, nullptr, nullptr, &err);
  g_free(addr);
  if (c == nullptr) {
    why = take(err);
    return nullptr;
  }
  return Conn(c);
}

// Calls a Manager method (params is consumed); the reply is dropped.
Error call(GDBusConnection* c, const char* method, GVariant* params) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, kName, kPath, kManager, method, params, nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
  if (r == nullptr) return Error(std::string("resolved: ") + method + ": " + take(err));
  g_variant_unref(r);
  return Error();
}

}  // namespace

bool running() {
  std::string why;
  Conn c = systemBus(why);
  if (!c) return false;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (r == nullptr) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned != FALSE;
}

Error setLinkDNS(int ifindex, const std::string& server) {
  in_addr a{};
  if (inet_pton(AF_INET, server.c_str(), &a) != 1) return Error("resolved: bad server address " + server);
  std::string why;
  Conn c = systemBus(why);
  if (!c) return Error("resolved: system bus: " + why);
  GVariantBuilder servers;
  g_variant_builder_init(&servers, G_VARIANT_TYPE("a(iay)"));
  g_variant_builder_add(&servers, "(i@ay)", AF_INET,
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, &a, sizeof a, sizeof(guchar)));
  if (Error e = call(c.get(), "SetLinkDNS", g_variant_new("(ia(iay))", ifindex, &servers))) return e;
  // "~." : the root as a routing-only domain, so the link is asked for every name.
  GVariantBuilder domains;
  g_variant_builder_init(&domains, G_VARIANT_TYPE("a(sb)"));
  g_variant_builder_add(&domains, "(sb)", ".", TRUE);
  return call(c.get(), "SetLinkDomains", g_variant_new("(ia(sb))", ifindex, &domains));
}

Error revertLink(int ifindex) {
  std::string why;
  Conn c = systemBus(why);
  if (!c) return Error("resolved: system bus: " + why);
  return call(c.get(), "RevertLink", g_variant_new("(i)", ifindex));
}

}  // namespace varkel::platform::resolved
