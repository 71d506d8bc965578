// The desktop proxy settings as the system-proxy tests arrange and read them: GNOME's through
// GSettings in this very process, since the keyfile backend of a process does not see another
// process's writes once it has loaded the file, and KDE's kioslaverc as a file.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/support.h"

namespace varkel::testing {

// Points this process at settings of its own, once: the keyfile GSettings backend under a fresh
// XDG_CONFIG_HOME, no desktop named, and a session bus address that leads nowhere (nothing here
// may reach the bus of the session the tests run in). Returns that folder.
inline const std::string& useTestDesktopSettings() {
  static TempDir dir;
  static bool once = [] {
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no-bus").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    return true;
  }();
  (void)once;
  return dir.path();
}

inline bool gnomeProxySchemaInstalled() {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  GSettingsSchema* s = src == nullptr ? nullptr : g_settings_schema_source_lookup(src, "org.gnome.system.proxy", TRUE);
  if (s == nullptr) return false;
  g_settings_schema_unref(s);
  return true;
}

// "" names org.gnome.system.proxy itself, "http" its child org.gnome.system.proxy.http.
inline GSettings* proxySchema(const std::string& child) {
  std::string id = "org.gnome.system.proxy";
  if (!child.empty()) id += "." + child;
  return g_settings_new(id.c_str());
}

// Sets a key from GVariant text ("'manual'", "3128", "['a', 'b']"), as the user would.
inline void setProxyValue(const std::string& child, const std::string& key, const std::string& text) {
  GSettings* s = proxySchema(child);
  GVariant* cur = g_settings_get_value(s, key.c_str());
  GVariant* v = g_variant_parse(g_variant_get_type(cur), text.c_str(), nullptr, nullptr, nullptr);
  g_variant_unref(cur);
  ASSERT_NE(v, nullptr) << key << " " << text;
  ASSERT_TRUE(g_settings_set_value(s, key.c_str(), v));
  g_settings_sync();
  g_object_unref(s);
}

// The value in force, in GVariant text.
inline std::string proxyValue(const std::string& child, const std::string& key) {
  GSettings* s = proxySchema(child);
  GVariant* v = g_settings_get_value(s, key.c_str());
  gchar* t = g_variant_print(v, FALSE);
  std::string out = t;
  g_free(t);
  g_variant_unref(v);
  g_object_unref(s);
  return out;
}

// The value the user set, nothing while the key has its default.
inline std::optional<std::string> proxyUserValue(const std::string& child, const std::string& key) {
  GSettings* s = proxySchema(child);
  GVariant* v = g_settings_get_user_value(s, key.c_str());
  std::optional<std::string> out;
  if (v != nullptr) {
    gchar* t = g_variant_print(v, FALSE);
    out = t;
    g_free(t);
    g_variant_unref(v);
  }
  g_object_unref(s);
  return out;
}

// Every key of the proxy schemas back to its default.
inline void resetProxySettings() {
  for (const char* child : {"", "http", "https", "ftp", "socks"}) {
    GSettings* s = proxySchema(child);
    GSettingsSchema* schema = nullptr;
    g_object_get(s, "settings-schema", &schema, nullptr);
    gchar** keys = g_settings_schema_list_keys(schema);
    for (gchar** k = keys; *k != nullptr; ++k) g_settings_reset(s, *k);
    g_strfreev(keys);
    g_settings_schema_unref(schema);
    g_object_unref(s);
  }
  g_settings_sync();
}

// A company proxy of the user's own: what connecting must not lose.
inline void setUserCompanyProxy() {
  setProxyValue("", "mode", "'manual'");
  setProxyValue("", "ignore-hosts", "['corp.example', '10.0.0.0/8']");
  setProxyValue("http", "host", "'proxy.corp.example'");
  setProxyValue("http", "port", "3128");
  setProxyValue("https", "host", "'proxy.corp.example'");
  setProxyValue("https", "port", "3129");
  setProxyValue("socks", "host", "'socks.corp.example'");
  setProxyValue("socks", "port", "1080");
}

inline void expectUserCompanyProxy() {
  EXPECT_EQ(proxyValue("", "mode"), "'manual'");
  EXPECT_EQ(proxyValue("", "ignore-hosts"), "['corp.example', '10.0.0.0/8']");
  EXPECT_EQ(proxyValue("http", "host"), "'proxy.corp.example'");
  EXPECT_EQ(proxyValue("http", "port"), "3128");
  EXPECT_EQ(proxyValue("https", "host"), "'proxy.corp.example'");
  EXPECT_EQ(proxyValue("https", "port"), "3129");
  EXPECT_EQ(proxyValue("socks", "host"), "'socks.corp.example'");
  EXPECT_EQ(proxyValue("socks", "port"), "1080");
}

}  // namespace varkel::testing
