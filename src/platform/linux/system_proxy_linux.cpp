// Linux: the desktop's system proxy. GNOME's settings through GIO's GSettings; on KDE Plasma also
// the [Proxy Settings] group of kioslaverc, edited line by line so that everything else in the
// file stays as it was, followed by the session-bus signal that makes KIO read it again. A copy
// elevated for a desktop user does all of it through a helper run as that user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/base/file_io.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/settings.h"
#include "platform/desktop_user.h"
#include "platform/system.h"

namespace varkel::platform {

namespace {

// Every public operation holds this: they read, compare and write the same settings.
std::mutex proxyMu;

// What setSystemProxy writes for one pair of addresses. A missing address is written as an
// empty host and port 0, which both desktops read as "no proxy for this protocol".
struct Target {
  std::string httpHost, socksHost;
  int httpPort = 0, socksPort = 0;
};

// "host:port" → host, port; port 0 and the whole text as host when there is no usable port.
std::pair<std::string, int> splitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, 0};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = addr.substr(colon + 1);
  bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5;
  int p = digits ? std::stoi(port) : 0;
  return {host, p <= 65535 ? p : 0};
}

Target targetOf(const std::string& socksAddr, const std::string& httpAddr) {
  Target t;
  if (!httpAddr.empty()) std::tie(t.httpHost, t.httpPort) = splitAddr(httpAddr);
  if (!socksAddr.empty()) std::tie(t.socksHost, t.socksPort) = splitAddr(socksAddr);
  return t;
}

// GNOME understands host names, "*.domain" and CIDR blocks; the bypass list's IPv4 wildcards
// become the blocks they mean. "<local>" (hosts without a dot) has no such form and is left out.
std::vector<std::string> cidrIgnoreHosts() {
  std::vector<std::string> out;
  for (const auto& e : proxyBypassList()) {
    if (e == "<local>") continue;
    if (e.size() > 2 && e.compare(e.size() - 2, 2, ".*") == 0 &&
        e.find_first_not_of("0123456789.*") == std::string::npos) {
      std::string prefix = e.substr(0, e.size() - 2);
      int octets = 1 + static_cast<int>(std::count(prefix.begin(), prefix.end(), '.'));
      std::string net = prefix;
      for (int i = octets; i < 4; i++) net += ".0";
      out.push_back(net + "/" + std::to_string(octets * 8));
      continue;
    }
    out.push_back(e);
  }
  return out;
}

// ---- GNOME --------------------------------------------------------------------------------------

// The keys setSystemProxy writes: schema child ("" for org.gnome.system.proxy itself) and key.
struct GnomeKey {
  const char* child;
  const char* key;
  std::string name() const { return *child == 0 ? key : std::string(child) + "." + key; }
};
constexpr GnomeKey kGnomeKeys[] = {{"", "mode"},      {"", "ignore-hosts"}, {"http", "host"},  {"http", "port"},
                                   {"https", "host"}, {"https", "port"},    {"socks", "host"}, {"socks", "port"}};

// The GNOME proxy schemas, written as one delayed-apply batch: the children share the parent's
// delay, so readers see either the old settings or all of the new ones.
class ProxySettings {
 public:
  ProxySettings() = default;
  ~ProxySettings() {
    for (auto& [name, c] : children_) g_object_unref(c);
    if (base_ != nullptr) {
      // Unapplied changes of a failed batch are dropped, never half-written.
      g_settings_revert(base_);
      g_object_unref(base_);
    }
  }
  ProxySettings(const ProxySettings&) = delete;
  ProxySettings& operator=(const ProxySettings&) = delete;

  Error open() {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    GSettingsSchema* schema = src == nullptr ? nullptr : g_settings_schema_source_lookup(src, kBase, TRUE);
    // g_settings_new would abort the process on a missing schema.
    if (schema == nullptr) return Error(std::string("gsettings: schema ") + kBase + " is not installed");
    base_ = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    g_settings_delay(base_);
    return Error();
  }

  // The schema child ("http", "https", "socks") of the proxy settings, in the same batch; ""
  // is the proxy settings themselves.
  GSettings* at(const char* child) {
    if (*child == 0) return base_;
    for (auto& [name, c] : children_) {
      if (name == child) return c;
    }
    GSettings* c = g_settings_get_child(base_, child);
    children_.emplace_back(child, c);
    return c;
  }

  std::string getString(const char* child, const char* key) {
    gchar* v = g_settings_get_string(at(child), key);
    std::string s = v != nullptr ? v : "";
    g_free(v);
    return s;
  }
  int getInt(const char* child, const char* key) { return g_settings_get_int(at(child), key); }

  Error setString(const char* child, const char* key, const std::string& v) {
    if (!g_settings_set_string(at(child), key, v.c_str())) return notWritable(child, key);
    return Error();
  }
  Error setInt(const char* child, const char* key, int v) {
    if (!g_settings_set_int(at(child), key, v)) return notWritable(child, key);
    return Error();
  }
  Error setList(const char* child, const char* key, const std::vector<std::string>& items) {
    std::vector<const char*> v;
    v.reserve(items.size() + 1);
    for (const auto& i : items) v.push_back(i.c_str());
    v.push_back(nullptr);
    if (!g_settings_set_strv(at(child), key, v.data())) return notWritable(child, key);
    return Error();
  }

  // The value the user set for a key, in GVariant's text form; nothing while the key has its
  // default.
  std::optional<std::string> userValue(const char* child, const char* key) {
    GVariant* v = g_settings_get_user_value(at(child), key);
    if (v == nullptr) return std::nullopt;
    gchar* text = g_variant_print(v, FALSE);
    std::string s = text;
    g_free(text);
    g_variant_unref(v);
    return s;
  }
  // Sets a key from GVariant text (of the key's own type), or back to its default.
  Error setUserValue(const char* child, const char* key, const std::optional<std::string>& text) {
    GSettings* s = at(child);
    if (!g_settings_is_writable(s, key)) return notWritable(child, key);
    if (!text) {
      g_settings_reset(s, key);
      return Error();
    }
    GVariant* cur = g_settings_get_value(s, key);
    GError* err = nullptr;
    GVariant* v = g_variant_parse(g_variant_get_type(cur), text->c_str(), nullptr, nullptr, &err);
    g_variant_unref(cur);
    if (v == nullptr) {
      Error e("gsettings: recorded value of " + GnomeKey{child, key}.name() + " does not parse: " + err->message);
      g_error_free(err);
      return e;
    }
    // A floating reference: set_value takes it.
    if (!g_settings_set_value(s, key, v)) return notWritable(child, key);
    return Error();
  }

  // Applies the batch and waits until the backend has stored it.
  void apply() {
    g_settings_apply(base_);
    g_settings_sync();
  }

 private:
  static constexpr const char* kBase = "org.gnome.system.proxy";
  static Error notWritable(const char* child, const char* key) {
    std::string id = kBase;
    if (*child != 0) id += std::string(".") + child;
    return Error("gsettings set " + id + " " + key + ": not writable");
  }

  GSettings* base_ = nullptr;
  std::vector<std::pair<std::string, GSettings*>> children_;
};

bool gnomeNames(ProxySettings& ps, const Target& t) {
  return ps.getString("", "mode") == "manual" && ps.getString("http", "host") == t.httpHost &&
         ps.getInt("http", "port") == t.httpPort && ps.getString("https", "host") == t.httpHost &&
         ps.getInt("https", "port") == t.httpPort && ps.getString("socks", "host") == t.socksHost &&
         ps.getInt("socks", "port") == t.socksPort;
}

Error gnomeWrite(ProxySettings& ps, const Target& t) {
  if (auto e = ps.setString("", "mode", "manual")) return e;
  for (const char* child : {"http", "https"}) {
    if (auto e = ps.setString(child, "host", t.httpHost)) return e;
    if (auto e = ps.setInt(child, "port", t.httpPort)) return e;
  }
  if (auto e = ps.setString("socks", "host", t.socksHost)) return e;
  if (auto e = ps.setInt("socks", "port", t.socksPort)) return e;
  // Like the Windows bypass value, a failure to write the exception list does not fail the call.
  (void)ps.setList("", "ignore-hosts", cidrIgnoreHosts());
  ps.apply();
  return Error();
}

json gnomeCapture(ProxySettings& ps) {
  json values = json::object();
  for (const auto& k : kGnomeKeys) {
    auto v = ps.userValue(k.child, k.key);
    values[k.name()] = v ? json(*v) : json(nullptr);
  }
  return values;
}

Error gnomeRestore(ProxySettings& ps, const json& values) {
  for (const auto& k : kGnomeKeys) {
    auto it = values.find(k.name());
    if (it == values.end()) continue;  // not recorded: left as it is
    std::optional<std::string> v;
    if (it->is_string()) v = it->get<std::string>();
    if (auto e = ps.setUserValue(k.child, k.key, v)) return e;
  }
  ps.apply();
  return Error();
}

// ---- KDE ----------------------------------------------------------------------------------------

bool kdeDesktop() {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  if (d == nullptr) return false;
  std::string_view all = d;
  while (!all.empty()) {
    auto colon = all.find(':');
    std::string_view one = all.substr(0, colon);
    if (one.size() == 3 && std::toupper(static_cast<unsigned char>(one[0])) == 'K' &&
        std::toupper(static_cast<unsigned char>(one[1])) == 'D' &&
        std::toupper(static_cast<unsigned char>(one[2])) == 'E') {
      return true;
    }
    if (colon == std::string_view::npos) break;
    all.remove_prefix(colon + 1);
  }
  return false;
}

std::string kioslavercPath() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as KDE itself does.
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x != nullptr && x[0] == '/') return std::string(x) + "/kioslaverc";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/kioslaverc";
}

constexpr const char* kGroup = "[Proxy Settings]";
constexpr std::size_t kMaxIniBytes = 4 << 20;

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A KConfig file as lines, so that untouched lines are written back exactly as they were read.
struct IniFile {
  bool exists = false;
  std::vector<std::string> lines;
  bool finalNewline = false;  // the last line ended with a line break

  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); i++) {
      out += lines[i];
      if (i + 1 < lines.size() || finalNewline) out += '\n';
    }
    return out;
  }
};

Result<IniFile> readIni(const std::string& path) {
  IniFile f;
  auto res = fileio::readWholeFile(path, {.maxBytes = kMaxIniBytes});
  switch (res.status) {
    case fileio::ReadStatus::kOk: break;
    case fileio::ReadStatus::kAbsent: return f;
    case fileio::ReadStatus::kTooLarge: return Error("kioslaverc: " + path + " is larger than 4 MiB");
    case fileio::ReadStatus::kError:
      return Error(std::string("kioslaverc: ") + (res.failedAtOpen ? "open " : "read ") + path + ": " +
                   std::strerror(res.err));
  }
  const std::string& text = res.data;
  f.exists = true;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) {
      f.lines.push_back(text.substr(at));
      break;
    }
    f.lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  f.finalNewline = !text.empty() && text.back() == '\n';
  return f;
}

// Replaces the file as one step (a temporary file beside it, renamed over it); an existing file
// keeps its mode and owner, a new one is owner-only.
Error writeIni(const std::string& path, const IniFile& f) {
  std::string target = path;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) != nullptr) target = real;  // a link stays a link
  fileio::WriteOptions opts;
  opts.temp = target + ".tmp-XXXXXX";
  opts.keepMode = true;
  // An existing file keeps its owner; a new one made by an elevated run belongs to whoever owns
  // the folder it lands in.
  opts.owner = fileio::Owner::kExistingOrFolder;
  auto res = fileio::writeFileAtomic(target, f.text(), opts);
  const char* what = "";
  switch (res.failed) {
    case fileio::WriteStep::kNone: return Error();
    case fileio::WriteStep::kCreate:
      return Error("kioslaverc: create a temporary file in " + target.substr(0, target.rfind('/') + 1) + ": " +
                   std::strerror(res.err));
    case fileio::WriteStep::kRename: return Error("kioslaverc: rename " + res.temp + ": " + std::strerror(res.err));
    case fileio::WriteStep::kChmod: what = "chmod"; break;
    case fileio::WriteStep::kChown: what = "chown"; break;
    case fileio::WriteStep::kWrite: what = "write"; break;
    case fileio::WriteStep::kSync: what = "sync"; break;
    default: what = "close"; break;
  }
  return Error(std::string("kioslaverc: ") + what + " " + res.temp + ": " + std::strerror(res.err));
}

bool isHeader(std::string_view line) {
  auto t = trim(line);
  return !t.empty() && t.front() == '[';
}

// The key of an entry line ("httpProxy" of "httpProxy[$e] = x"); nothing for comments, group
// headers, blank lines and lines without "=".
std::optional<std::string_view> keyOf(std::string_view line) {
  auto t = trim(line);
  if (t.empty() || t.front() == '#' || t.front() == '[') return std::nullopt;
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto k = trim(t.substr(0, eq));
  return trim(k.substr(0, k.find('[')));
}

std::string_view valueOf(std::string_view line) {
  auto eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view{} : trim(line.substr(eq + 1));
}

// Where the [Proxy Settings] blocks are: each header's line, and one past each block's last line.
struct GroupBlocks {
  std::vector<std::size_t> headers, ends;
};

GroupBlocks findGroup(const IniFile& f) {
  GroupBlocks g;
  bool in = false;
  for (std::size_t i = 0; i < f.lines.size(); i++) {
    if (!isHeader(f.lines[i])) continue;
    if (in) g.ends.push_back(i);
    in = trim(f.lines[i]) == kGroup;
    if (in) g.headers.push_back(i);
  }
  if (in) g.ends.push_back(f.lines.size());
  return g;
}

std::vector<std::size_t> keyLines(const IniFile& f, const GroupBlocks& g, std::string_view key) {
  std::vector<std::size_t> out;
  for (std::size_t b = 0; b < g.headers.size(); b++) {
    for (std::size_t i = g.headers[b] + 1; i < g.ends[b]; i++) {
      if (keyOf(f.lines[i]) == key) out.push_back(i);
    }
  }
  return out;
}

// KConfig lets the last entry of a key win.
std::optional<std::string> kdeValue(const IniFile& f, std::string_view key) {
  auto idx = keyLines(f, findGroup(f), key);
  if (idx.empty()) return std::nullopt;
  return std::string(valueOf(f.lines[idx.back()]));
}

// Puts `lines` where the key's entries are (the first keeps its place, the others go), or at
// the end of the first block when there are none. No lines removes the key.
void setKeyLines(IniFile& f, std::string_view key, const std::vector<std::string>& lines) {
  GroupBlocks g = findGroup(f);
  auto idx = keyLines(f, g, key);
  if (!idx.empty()) {
    for (std::size_t i = idx.size(); i-- > 1;) f.lines.erase(f.lines.begin() + static_cast<long>(idx[i]));
    auto at = f.lines.begin() + static_cast<long>(idx[0]);
    if (lines.empty()) {
      f.lines.erase(at);
    } else {
      *at = lines[0];
      f.lines.insert(at + 1, lines.begin() + 1, lines.end());
    }
    return;
  }
  if (lines.empty()) return;
  if (g.headers.empty()) {
    // KConfig separates groups by a blank line.
    if (!f.lines.empty() && !trim(f.lines.back()).empty()) f.lines.emplace_back();
    f.lines.emplace_back(kGroup);
    f.finalNewline = true;
    g = findGroup(f);
  }
  std::size_t p = g.ends[0];
  while (p > g.headers[0] + 1 && trim(f.lines[p - 1]).empty()) p--;
  f.lines.insert(f.lines.begin() + static_cast<long>(p), lines.begin(), lines.end());
}

// Sets every entry of the key to `line` (an entry per line, so that what was there can be put
// back line for line), or adds it.
void writeKey(IniFile& f, std::string_view key, const std::string& line) {
  auto idx = keyLines(f, findGroup(f), key);
  if (idx.empty()) return setKeyLines(f, key, {line});
  for (auto i : idx) f.lines[i] = line;
}

// Puts the recorded lines of a key back: into the places of its entries when there are as many,
// otherwise where setKeyLines puts them.
void putBackKey(IniFile& f, std::string_view key, const std::vector<std::string>& lines) {
  auto idx = keyLines(f, findGroup(f), key);
  if (idx.empty() || idx.size() != lines.size()) return setKeyLines(f, key, lines);
  for (std::size_t i = 0; i < idx.size(); i++) f.lines[idx[i]] = lines[i];
}

// KIO's form of a proxy: "scheme://host port".
std::string kioProxy(const char* scheme, const std::string& host, int port) {
  if (host.empty()) return "";
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(scheme) + "://" + h + " " + std::to_string(port);
}

// The entries setSystemProxy writes, in the order they are added to a new group. The exception
// list is not reversed: a reversed one would send everything but the bypass list around us.
std::vector<std::pair<std::string, std::string>> kdeEntries(const Target& t) {
  std::string noProxy;
  for (const auto& h : cidrIgnoreHosts()) noProxy += (noProxy.empty() ? "" : ",") + h;
  return {{"ProxyType", "1"},
          {"httpProxy", kioProxy("http", t.httpHost, t.httpPort)},
          {"httpsProxy", kioProxy("http", t.httpHost, t.httpPort)},
          {"socksProxy", kioProxy("socks", t.socksHost, t.socksPort)},
          {"NoProxyFor", noProxy},
          {"ReversedException", "false"}};
}

bool kdeNames(const IniFile& f, const Target& t) {
  if (kdeValue(f, "ProxyType") != "1") return false;
  auto want = kdeEntries(t);
  for (std::size_t i = 1; i <= 3; i++) {
    if (kdeValue(f, want[i].first).value_or("") != want[i].second) return false;
  }
  return true;
}

void kdeWrite(IniFile& f, const Target& t) {
  for (const auto& [k, v] : kdeEntries(t)) writeKey(f, k, fmt::format("{}={}", k, v));
}

// The lines setSystemProxy replaces, and what it adds around a group of its own, so that
// restoring gives back the file as it was.
json kdeCapture(const IniFile& f) {
  GroupBlocks g = findGroup(f);
  json keys = json::object();
  for (const auto& [k, v] : kdeEntries(Target{})) {
    json raw = json::array();
    for (auto i : keyLines(f, g, k)) raw.push_back(f.lines[i]);
    keys[k] = raw;
  }
  bool group = !g.headers.empty();
  return json{{"file", f.exists},
              {"group", group},
              {"newline", !group && !f.lines.empty() && !f.finalNewline},
              {"blank", !group && !f.lines.empty() && !trim(f.lines.back()).empty()},
              {"keys", keys}};
}

bool jsonFlag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Puts back the captured lines; a group that was added for us goes again once nothing else is
// in it. Returns false when the file is to be removed (it did not exist and nothing is left).
bool kdeRestore(IniFile& f, const json& part) {
  if (auto keys = part.find("keys"); keys != part.end() && keys->is_object()) {
    for (const auto& [k, raw] : keys->items()) {
      std::vector<std::string> lines;
      if (raw.is_array()) {
        for (const auto& l : raw) {
          if (l.is_string()) lines.push_back(l.get<std::string>());
        }
      }
      putBackKey(f, k, lines);
    }
  }
  if (!jsonFlag(part, "group")) {
    GroupBlocks g = findGroup(f);
    if (!g.headers.empty()) {
      std::size_t h = g.headers[0], end = g.ends[0];
      bool empty = true;
      for (std::size_t i = h + 1; i < end; i++) empty = empty && trim(f.lines[i]).empty();
      if (empty) {
        bool atEnd = end == f.lines.size();
        f.lines.erase(f.lines.begin() + static_cast<long>(h), f.lines.begin() + static_cast<long>(end));
        if (jsonFlag(part, "blank") && h > 0 && trim(f.lines[h - 1]).empty()) {
          f.lines.erase(f.lines.begin() + static_cast<long>(h - 1));
        }
        if (atEnd && jsonFlag(part, "newline")) f.finalNewline = false;
      }
    }
  }
  if (jsonFlag(part, "file")) return true;
  return std::any_of(f.lines.begin(), f.lines.end(), [](const std::string& l) { return !trim(l).empty(); });
}

// Tells KIO's running programs to read their proxy settings again. A private connection to the
// session bus, so nothing of it outlives the call.
void notifyKio() {
  GError* err = nullptr;
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  GDBusConnection* c = nullptr;
  if (addr != nullptr) {
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    c = g_dbus_connection_new_for_address_sync(addr, flags, nullptr, nullptr, &err);
    g_free(addr);
  }
  if (c != nullptr) {
    if (g_dbus_connection_emit_signal(c, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                      "reparseSlaveConfiguration", g_variant_new("(s)", ""), &err)) {
      g_dbus_connection_flush_sync(c, nullptr, &err);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  if (err != nullptr) {
    logf("kde proxy: KIO was not told to read its settings again: {}", err->message);
    g_error_free(err);
  }
}

// Reads kioslaverc, lets edit change it, and stores the result (or removes a file edit says is
// no longer needed); KIO is told when the file changed.
template <class F>
Error editKioslaverc(F&& edit) {
  std::string path = kioslavercPath();
  auto f = readIni(path);
  if (!f.ok()) return f.error();
  const std::string before = f->text();
  const bool existed = f->exists;
  if (!edit(*f)) {
    if (!existed) return Error();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error("kioslaverc: remove " + path + ": " + std::strerror(errno));
    }
  } else {
    bool changed = existed ? f->text() != before : !f->lines.empty();
    if (!changed) return Error();
    if (Error e = writeIni(path, *f)) return e;
  }
  notifyKio();
  return Error();
}

json parseRecord(const std::string& text) {
  if (text.empty()) return json::object();
  auto j = parseJSON(text);
  return j && j->is_object() ? *j : json::object();
}

std::string jsonString(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

Target partTarget(const json& part) { return targetOf(jsonString(part, "socks"), jsonString(part, "http")); }

const json* partOf(const json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::vector<std::string> proxyBypassList() {
  std::vector<std::string> out = {"localhost", "127.*", "10.*"};
  for (int i = 16; i <= 31; i++) out.push_back("172." + std::to_string(i) + ".*");
  out.push_back("192.168.*");
  for (const auto& d : settings::bypassDomains()) {
    out.push_back(d);
    out.push_back("*." + d);
  }
  out.push_back("<local>");
  return out;
}

namespace {

// The operations in this process's own session.

Error setLocal(const std::string& socksAddr, const std::string& httpAddr) {
  Target t = targetOf(socksAddr, httpAddr);
  ProxySettings ps;
  Error gnome = ps.open();
  if (!gnome) gnome = gnomeWrite(ps, t);
  if (!kdeDesktop()) return gnome;
  Error kde = editKioslaverc([&t](IniFile& f) {
    kdeWrite(f, t);
    return true;
  });
  if (kde && !gnome) logf("kde proxy: {}", kde.text());
  if (gnome && !kde) return Error();
  return gnome;
}

Result<std::string> recordLocal(const std::string& socksAddr, const std::string& httpAddr,
                                const std::string& previous) {
  Target t = targetOf(socksAddr, httpAddr);
  json prev = parseRecord(previous);
  json out = json::object();
  ProxySettings ps;
  if (!ps.open()) {
    const json* p = partOf(prev, "gnome");
    json part;
    if (p != nullptr && gnomeNames(ps, partTarget(*p))) {
      part = *p;
    } else {
      part = json{{"values", gnomeCapture(ps)}};
      if (gnomeNames(ps, t)) part["values"]["mode"] = nullptr;
    }
    part["socks"] = socksAddr;
    part["http"] = httpAddr;
    out["gnome"] = part;
  } else if (const json* p = partOf(prev, "gnome")) {
    out["gnome"] = *p;
  }
  const json* prevKde = partOf(prev, "kde");
  auto f = kdeDesktop() ? readIni(kioslavercPath()) : Result<IniFile>(Error("not a KDE desktop"));
  if (f.ok()) {
    json part;
    if (prevKde != nullptr && kdeNames(*f, partTarget(*prevKde))) {
      part = *prevKde;
    } else {
      part = kdeCapture(*f);
      if (kdeNames(*f, t)) part["keys"]["ProxyType"] = json::array({"ProxyType=0"});
    }
    part["socks"] = socksAddr;
    part["http"] = httpAddr;
    out["kde"] = part;
  } else {
    // setSystemProxy cannot read an unreadable file either, so it leaves it alone: nothing new
    // to record.
    if (kdeDesktop()) logf("kde proxy: {}", f.error().text());
    if (prevKde != nullptr) out["kde"] = *prevKde;
  }
  return out.dump();
}

Result<bool> restoreLocal(const std::string& record) {
  auto rec = parseJSON(record);
  if (!rec || !rec->is_object()) return Error("system proxy: the record is not a JSON object");
  bool restored = false;
  if (const json* p = partOf(*rec, "gnome")) {
    ProxySettings ps;
    if (Error e = ps.open()) return e;
    auto values = p->find("values");
    if (values != p->end() && values->is_object() && gnomeNames(ps, partTarget(*p))) {
      if (Error e = gnomeRestore(ps, *values)) return e;
      restored = true;
    }
  }
  if (const json* p = partOf(*rec, "kde")) {
    Target t = partTarget(*p);
    bool ours = false;
    Error e = editKioslaverc([&](IniFile& f) {
      ours = kdeNames(f, t);
      return ours ? kdeRestore(f, *p) : true;
    });
    if (e) return e;
    restored = restored || ours;
  }
  return restored;
}

bool namesLocal(const std::string& socksAddr, const std::string& httpAddr) {
  Target t = targetOf(socksAddr, httpAddr);
  ProxySettings ps;
  if (!ps.open() && gnomeNames(ps, t)) return true;
  if (!kdeDesktop()) return false;
  auto f = readIni(kioslavercPath());
  return f.ok() && kdeNames(*f, t);
}

Error clearLocal(const std::string& socksAddr, const std::string& httpAddr) {
  Target t = targetOf(socksAddr, httpAddr);
  ProxySettings ps;
  if (!ps.open() && gnomeNames(ps, t)) {
    if (Error e = ps.setString("", "mode", "none")) return e;
    ps.apply();
  }
  if (!kdeDesktop()) return Error();
  return editKioslaverc([&t](IniFile& f) {
    if (kdeNames(f, t)) writeKey(f, "ProxyType", "ProxyType=0");
    return true;
  });
}

}  // namespace

namespace {

// Set once the program has shown that it answers the helper's command line.
std::atomic<bool> helperServed{false};

// An elevated copy works for its desktop user, whose settings live in that user's session (the
// dconf database behind the user's session bus, the user's kioslaverc), not in root's: every
// operation then runs in a short-lived copy of this program under the user's identity.
std::optional<DesktopUser> sessionOwner() {
  if (!helperServed.load() || ::geteuid() != 0) return std::nullopt;
  DesktopUser u = desktopUser();
  if (!u.elevatedFor) return std::nullopt;
  return u;
}

// Far above the few tens of milliseconds an operation takes, and below the 3 s in which a quit
// must be done.
constexpr std::chrono::milliseconds kHelperTimeout{2000};

// Sends one request to the helper and returns its "value". The lines it logged are logged here.
Result<json> askAsUser(const DesktopUser& user, const json& request) {
  const std::string who = user.name.empty() ? "uid " + std::to_string(user.uid) : user.name;
  auto r = runSelfAsUser(user, {kSystemProxyHelperArg}, request.dump(), kHelperTimeout);
  if (!r.ok()) return wrap("system proxy as " + who + ": ", r.error());
  auto answer = parseJSON(r->out);
  if (r->status != 0 || !answer || !answer->is_object()) {
    std::string err = r->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    if (err.size() > 512) err = "..." + err.substr(err.size() - 512);
    return Error("system proxy as " + who + ": the helper failed (status " + std::to_string(r->status) + ")" +
                 (err.empty() ? "" : ": " + err));
  }
  if (auto logged = answer->find("log"); logged != answer->end() && logged->is_array()) {
    for (const auto& line : *logged) {
      if (line.is_string()) logLine(line.get<std::string>());
    }
  }
  if (auto e = answer->find("error"); e != answer->end() && e->is_string()) return Error(e->get<std::string>());
  auto v = answer->find("value");
  return v != answer->end() ? *v : json(nullptr);
}

json request(const char* op, const std::string& socksAddr, const std::string& httpAddr) {
  return json{{"op", op}, {"socks", socksAddr}, {"http", httpAddr}};
}

// The desktop's name when the caller's environment lacks it (pkexec clears it): the one the
// user's service manager keeps for the session, over the user's bus.
void adoptSessionDesktop() {
  if (const char* d = std::getenv("XDG_CURRENT_DESKTOP"); d != nullptr && *d != '\0') return;
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (c == nullptr) {
    g_error_free(err);
    return;
  }
  GVariant* v = g_dbus_connection_call_sync(c, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.freedesktop.systemd1.Manager", "Environment"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &err);
  if (v != nullptr) {
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING_ARRAY)) {
      gsize n = 0;
      const gchar** vars = g_variant_get_strv(inner, &n);
      for (gsize i = 0; i < n; i++) {
        std::string_view kv = vars[i];
        constexpr std::string_view kKey = "XDG_CURRENT_DESKTOP=";
        if (kv.substr(0, kKey.size()) == kKey) ::setenv("XDG_CURRENT_DESKTOP", vars[i] + kKey.size(), 1);
      }
      g_free(vars);
    }
    if (inner != nullptr) g_variant_unref(inner);
    g_variant_unref(v);
  }
  if (err != nullptr) g_error_free(err);
  g_object_unref(c);
}

json helperAnswer(const json& req) {
  const std::string op = jsonString(req, "op");
  const std::string socks = jsonString(req, "socks"), http = jsonString(req, "http");
  auto errorOr = [](const Error& e, json value) { return e ? json{{"error", e.text()}} : json{{"value", value}}; };
  if (op == "set") return errorOr(setLocal(socks, http), nullptr);
  if (op == "clear") return errorOr(clearLocal(socks, http), nullptr);
  if (op == "names") return json{{"value", namesLocal(socks, http)}};
  if (op == "record") {
    auto r = recordLocal(socks, http, jsonString(req, "previous"));
    return r.ok() ? json{{"value", *r}} : json{{"error", r.error().text()}};
  }
  if (op == "restore") {
    auto r = restoreLocal(jsonString(req, "record"));
    return r.ok() ? json{{"value", *r}} : json{{"error", r.error().text()}};
  }
  return json{{"error", "system proxy helper: unknown request \"" + op + "\""}};
}

int runSystemProxyHelper() {
  // The caller relays these lines into its own log, with its own time stamps.
  std::vector<std::string> logged;
  setLogSink([&logged](std::string_view line) {
    constexpr std::size_t kStamp = sizeof("YYYY/MM/DD HH:MM:SS ") - 1;
    logged.emplace_back(line.size() >= kStamp ? line.substr(kStamp) : line);
  });
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Twice the largest record the caller keeps.
    if (text.size() > (2u << 20)) break;
  }
  json answer;
  auto req = parseJSON(text);
  if (!req || !req->is_object()) {
    answer = json{{"error", "system proxy helper: the request is not a JSON object"}};
  } else {
    adoptSessionDesktop();
    answer = helperAnswer(*req);
  }
  setLogSink(nullptr);
  answer["log"] = logged;
  std::string out = answer.dump() + "\n";
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(1, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::optional<int> serveSystemProxyHelper(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == kSystemProxyHelperArg) return runSystemProxyHelper();
  helperServed = true;
  return std::nullopt;
}

Error setSystemProxy(const std::string& socksAddr, const std::string& httpAddr) {
  std::lock_guard lk(proxyMu);
  if (auto user = sessionOwner()) {
    auto r = askAsUser(*user, request("set", socksAddr, httpAddr));
    return r.ok() ? Error() : r.error();
  }
  return setLocal(socksAddr, httpAddr);
}

Result<std::string> recordSystemProxy(const std::string& socksAddr, const std::string& httpAddr,
                                      const std::string& previous) {
  std::lock_guard lk(proxyMu);
  if (auto user = sessionOwner()) {
    json req = request("record", socksAddr, httpAddr);
    req["previous"] = previous;
    auto r = askAsUser(*user, req);
    if (!r.ok()) return r.error();
    if (!r->is_string()) return Error("system proxy: the helper's record is not a text");
    return r->get<std::string>();
  }
  return recordLocal(socksAddr, httpAddr, previous);
}

Result<bool> restoreSystemProxy(const std::string& record) {
  std::lock_guard lk(proxyMu);
  if (auto user = sessionOwner()) {
    json req = json{{"op", "restore"}, {"record", record}};
    auto r = askAsUser(*user, req);
    if (!r.ok()) return r.error();
    return r->is_boolean() && r->get<bool>();
  }
  return restoreLocal(record);
}

bool systemProxyNames(const std::string& socksAddr, const std::string& httpAddr) {
  std::lock_guard lk(proxyMu);
  if (auto user = sessionOwner()) {
    auto r = askAsUser(*user, request("names", socksAddr, httpAddr));
    if (!r.ok()) {
      logf("{}", r.error().text());
      return false;
    }
    return r->is_boolean() && r->get<bool>();
  }
  return namesLocal(socksAddr, httpAddr);
}

Error clearSystemProxy(const std::string& socksAddr, const std::string& httpAddr) {
  std::lock_guard lk(proxyMu);
  if (auto user = sessionOwner()) {
    auto r = askAsUser(*user, request("clear", socksAddr, httpAddr));
    return r.ok() ? Error() : r.error();
  }
  return clearLocal(socksAddr, httpAddr);
}
}  // namespace varkel::platform
