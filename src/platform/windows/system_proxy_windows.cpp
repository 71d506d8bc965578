// The current user's system proxy on Windows: the Internet Settings values in the registry
// (ProxyEnable, ProxyServer, ProxyOverride), after which wininet is told they changed. The
// user's own values are recorded before ours replace them and put back on restore.
#include <windows.h>
#include <wininet.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "lib/base/settings.h"
#include "lib/base/win_text.h"
#include "platform/system.h"
#include "platform/windows/win_registry.h"

namespace varkel::platform {

using base::win::narrow;
using base::win::widen;
using base::win::win32Message;
using json = nlohmann::json;

namespace win {

Result<std::optional<std::string>> readRegString(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  LSTATUS rc = ::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
  if (rc != ERROR_SUCCESS) return Error(win32Message(static_cast<DWORD>(rc)));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::optional<std::string>();
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  rc = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  if (rc != ERROR_SUCCESS) return Error(win32Message(static_cast<DWORD>(rc)));
  buf.resize(size / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return std::optional<std::string>(narrow(buf));
}

Result<std::optional<uint32_t>> readRegDword(HKEY key, const wchar_t* name) {
  DWORD type = 0, value = 0, size = sizeof value;
  LSTATUS rc = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::optional<uint32_t>();
  if (rc != ERROR_SUCCESS) return Error(win32Message(static_cast<DWORD>(rc)));
  if (type != REG_DWORD) return std::optional<uint32_t>();
  return std::optional<uint32_t>(value);
}

Error writeRegString(HKEY key, const wchar_t* name, const std::string& value) {
  std::wstring w = widen(value);
  LSTATUS rc = ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                                static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return Error(win32Message(static_cast<DWORD>(rc)));
  return {};
}

Error writeRegDword(HKEY key, const wchar_t* name, uint32_t value) {
  DWORD v = value;
  LSTATUS rc = ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  if (rc != ERROR_SUCCESS) return Error(win32Message(static_cast<DWORD>(rc)));
  return {};
}

Error deleteRegValue(HKEY key, const wchar_t* name) {
  LSTATUS rc = ::RegDeleteValueW(key, name);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Error(win32Message(static_cast<DWORD>(rc)));
  return {};
}

std::string proxyServerValue(const std::string& socksAddr, const std::string& httpAddr) {
  std::string out;
  auto add = [&out](const std::string& entry) {
    if (!out.empty()) out += ';';
    out += entry;
  };
  if (!httpAddr.empty()) {
    add("http=" + httpAddr);
    add("https=" + httpAddr);
  }
  if (!socksAddr.empty()) add("socks=" + socksAddr);
  return out;
}

std::string proxyOverrideValue() {
  std::string out;
  for (const auto& e : proxyBypassList()) {
    if (!out.empty()) out += ';';
    out += e;
  }
  return out;
}

}  // namespace win

namespace {

constexpr const wchar_t* kEnable = L"ProxyEnable";
constexpr const wchar_t* kServer = L"ProxyServer";
constexpr const wchar_t* kOverride = L"ProxyOverride";

// The Internet Settings key of the current user, open for reading and writing.
class SettingsKey {
 public:
  SettingsKey() {
    LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, win::kInternetSettingsKey, 0, nullptr, 0,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr);
    if (rc != ERROR_SUCCESS) {
      key_ = nullptr;
      err_ = Error("open Internet Settings: " + win32Message(static_cast<DWORD>(rc)));
    }
  }
  ~SettingsKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;
  HKEY get() const { return key_; }
  const Error& error() const { return err_; }

 private:
  HKEY key_ = nullptr;
  Error err_;
};

// Wininet's cached settings are read again by every program that follows them.
void notifyProxyChanged() {
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

bool namesOurs(HKEY key, const std::string& socksAddr, const std::string& httpAddr) {
  auto enable = win::readRegDword(key, kEnable);
  auto server = win::readRegString(key, kServer);
  return enable.ok() && server.ok() && enable->value_or(0) == 1 &&
         server->value_or("") == win::proxyServerValue(socksAddr, httpAddr);
}

json valueOrNull(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

Error setSystemProxy(const std::string& socksAddr, const std::string& httpAddr) {
  SettingsKey key;
  if (key.error()) return key.error();
  if (Error err = win::writeRegDword(key.get(), kEnable, 1)) return Error("set ProxyEnable: " + err.text());
  if (Error err = win::writeRegString(key.get(), kServer, win::proxyServerValue(socksAddr, httpAddr))) {
    return Error("set ProxyServer: " + err.text());
  }
  (void)win::writeRegString(key.get(), kOverride, win::proxyOverrideValue());
  notifyProxyChanged();
  return {};
}

Error clearSystemProxy(const std::string& socksAddr, const std::string& httpAddr) {
  SettingsKey key;
  if (key.error()) return key.error();
  if (namesOurs(key.get(), socksAddr, httpAddr)) (void)win::writeRegDword(key.get(), kEnable, 0);
  notifyProxyChanged();
  return {};
}

bool systemProxyNames(const std::string& socksAddr, const std::string& httpAddr) {
  SettingsKey key;
  return !key.error() && namesOurs(key.get(), socksAddr, httpAddr);
}

Result<std::string> recordSystemProxy(const std::string& socksAddr, const std::string& httpAddr,
                                      const std::string& previous) {
  SettingsKey key;
  if (key.error()) return key.error();
  if (!previous.empty()) {
    json prev = json::parse(previous, nullptr, false);
    // The values now there are ours from an earlier connect: the user's are in that record.
    if (prev.is_object() && prev.contains("windows") && namesOurs(key.get(), socksAddr, httpAddr)) return previous;
  }
  json rec = json::object();
  rec["socks"] = socksAddr;
  rec["http"] = httpAddr;
  if (namesOurs(key.get(), socksAddr, httpAddr)) {
    // Ours with nothing to go back to: restoring switches the proxy off rather than keep
    // pointing at ports that will be closed.
    rec["ProxyEnable"] = 0;
    rec["ProxyServer"] = nullptr;
    rec["ProxyOverride"] = nullptr;
    rec["keepText"] = true;
  } else {
    auto enable = win::readRegDword(key.get(), kEnable);
    auto server = win::readRegString(key.get(), kServer);
    auto override = win::readRegString(key.get(), kOverride);
    if (!enable.ok()) return Error("read ProxyEnable: " + enable.error().text());
    if (!server.ok()) return Error("read ProxyServer: " + server.error().text());
    if (!override.ok()) return Error("read ProxyOverride: " + override.error().text());
    rec["ProxyEnable"] = *enable ? json(**enable) : json(nullptr);
    rec["ProxyServer"] = valueOrNull(*server);
    rec["ProxyOverride"] = valueOrNull(*override);
  }
  json out = json::object();
  out["windows"] = rec;
  return out.dump();
}

Result<bool> restoreSystemProxy(const std::string& record) {
  json doc = json::parse(record, nullptr, false);
  if (!doc.is_object() || !doc.contains("windows") || !doc["windows"].is_object()) {
    return Error("restore system proxy: not a record");
  }
  const json& rec = doc["windows"];
  if (!rec.contains("socks") || !rec["socks"].is_string() || !rec.contains("http") || !rec["http"].is_string()) {
    return Error("restore system proxy: not a record");
  }
  SettingsKey key;
  if (key.error()) return key.error();
  // What the user set since is theirs.
  if (!namesOurs(key.get(), rec["socks"].get<std::string>(), rec["http"].get<std::string>())) return false;
  auto put = [&](const wchar_t* name, const json& v) -> Error {
    if (v.is_null()) return win::deleteRegValue(key.get(), name);
    if (v.is_number_unsigned()) return win::writeRegDword(key.get(), name, v.get<uint32_t>());
    if (v.is_string()) return win::writeRegString(key.get(), name, v.get<std::string>());
    return Error("bad value in record");
  };
  bool keepText = rec.value("keepText", false);
  if (Error err = put(kEnable, rec.value("ProxyEnable", json(nullptr))))
    return Error("restore ProxyEnable: " + err.text());
  if (!keepText) {
    if (Error err = put(kServer, rec.value("ProxyServer", json(nullptr))))
      return Error("restore ProxyServer: " + err.text());
    if (Error err = put(kOverride, rec.value("ProxyOverride", json(nullptr)))) {
      return Error("restore ProxyOverride: " + err.text());
    }
  }
  notifyProxyChanged();
  return true;
}

std::vector<std::string> proxyBypassList() {
  std::vector<std::string> out = {"localhost", "127.*", "10.*"};
  for (int i = 16; i <= 31; i++) out.push_back("172." + std::to_string(i) + ".*");
  out.push_back("192.168.*");
  for (const auto& d : base::settings::bypassDomains()) {
    out.push_back(d);
    out.push_back("*." + d);
  }
  out.push_back("<local>");
  return out;
}

}  // namespace varkel::platform
