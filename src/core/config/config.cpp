#include "core/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <variant>

#include "lib/base/bytes.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/settings.h"
#include "lib/jrpc/jrpc.h"
#include "platform/linux/host_info.h"

namespace varkel::core {

namespace {

// System error texts the way Go prints them ("no such file or directory").
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// ---- field table ------------------------------------------------------------------------------

using Member = std::variant<std::string Config::*, uint64_t Config::*, bool Config::*>;

struct Field {
  const char* key;
  Member member;
  bool omitEmpty;
};

// Declaration order = key order of the file.
const Field kFields[] = {
    {"broker_url", &Config::BrokerURL, false},
    {"uid", &Config::UID, false},
    {"secret", &Config::Secret, false},
    {"socks_addr", &Config::SocksAddr, false},
    {"socks5_enabled", &Config::Socks5Enabled, true},
    {"socks5_addr", &Config::Socks5Addr, true},
    {"http_addr", &Config::HTTPAddr, false},
    {"control_addr", &Config::ControlAddr, false},
    {"mode", &Config::Mode, false},
    {"force_exit", &Config::ForceExit, true},
    {"dns_upstream", &Config::DnsUpstream, true},
    {"block_lan", &Config::BlockLAN, true},
    {"proxy_china", &Config::ProxyChina, true},
    {"selected_node", &Config::SelectedNode, true},
    {"device_id", &Config::DeviceID, true},
};

// The field a key names: an exact match wins, otherwise the first match ignoring ASCII case.
const Field* fieldFor(std::string_view key) {
  for (const auto& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const auto& f : kFields) {
    if (iequal(key, f.key)) return &f;
  }
  return nullptr;
}

const char* jsonKind(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string: return "string";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::array: return "array";
    case ordered_json::value_t::object: return "object";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float: return "number";
    default: return "value";
  }
}

Error typeError(const ordered_json& v, const char* key, const char* goType) {
  return Error(std::string("json: cannot unmarshal ") + jsonKind(v) + " into Go struct field Config." + key +
               " of type " + goType);
}

// Parses one JSON text. The whole input must be one value (trailing bytes are an error).
Result<ordered_json> parseJSON(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) i++;
  if (i == bytes.size()) return Error("unexpected end of JSON input");
  try {
    return ordered_json::parse(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

// Go's encoder escapes these inside strings so the file can be embedded in HTML safely; keeping
// the same bytes means a file written by either build compares equal. They can only occur inside
// strings, so the whole text can be rewritten.
std::string goEscapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Creates dir and its missing parents with mode 0700 (os.MkdirAll).
bool mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!mkdirAll(dir.substr(0, slash))) return false;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool notExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// os.Rename's error text.
Error renameError(const std::string& from, const std::string& to, int e) {
  return Error("rename " + from + " " + to + ": " + errnoText(e));
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + errnoText(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error("read " + path + ": " + errnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Error keepFolderOwner(int fd, const std::string& dir) {
  if (::geteuid() != 0) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error(errnoText(errno));
  if (st.st_uid == 0) return {};
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) return Error(errnoText(errno));
  return {};
}

namespace {

// A temporary file beside path holding data, flushed to disk. Returns its name.
Result<std::string> writeTemp(const std::string& path, std::string_view data) {
  std::string dir = stateDirOf(path);
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  std::string tmpl = joinPath(dir, "." + base + ".tmp-XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + errnoText(errno));
  auto fail = [&](const char* op, int e) -> Error {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Error(std::string(op) + " " + path + ": " + errnoText(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (Error err = keepFolderOwner(fd, dir)) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return wrap("chown " + path + ": ", err);
  }
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error("close " + path + ": " + errnoText(e));
  }
  return tmpl;
}

// Makes a finished rename durable: the directory entry itself must reach the disk.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Like writeFileAtomic, but never replaces an existing entry at path.
Error writeFileNew(const std::string& path, std::string_view data) {
  auto tmp = writeTemp(path, data);
  if (!tmp.ok()) return tmp.error();
  // link() fails with EEXIST instead of replacing, which closes the gap between the caller's
  // existence check and the write.
  if (::link(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    if (e == EEXIST) {
      ::unlink(tmp->c_str());
      return Error("refusing to overwrite existing " + path);
    }
    if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) {
      ::unlink(tmp->c_str());
      return Error("open " + path + ": " + errnoText(e));
    }
    // File systems without hard links: the existence check already ran.
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
      int e2 = errno;
      ::unlink(tmp->c_str());
      return Error("open " + path + ": " + errnoText(e2));
    }
  } else {
    ::unlink(tmp->c_str());
  }
  syncDir(stateDirOf(path));
  return {};
}

// The store in use until the account side installs the real API cache.
class NoAPICacheStore final : public APICacheStore {
 public:
  Result<std::optional<APICacheRecord>> load(const std::string&) override {
    return std::optional<APICacheRecord>();
  }
  // Nothing is signed in without the account side, so there is no state to keep.
  Error saveState(const std::string&, const Config&) override { return Error(); }
};

std::mutex g_storeMu;
std::shared_ptr<APICacheStore> g_store;

}  // namespace

Config::Config()
    : BrokerURL("http://127.0.0.1:2078"),
      SocksAddr("127.0.0.1:9909"),
      Socks5Addr("127.0.0.1:1080"),
      HTTPAddr("127.0.0.1:9910"),
      ControlAddr("127.0.0.1:9976"),
      Mode("socks"),
      DnsUpstream("8.8.8.8:53"),
      SelectedNode("auto"),
      APIURL(settings::default_api_url()) {}

std::string encodeConfig(const Config& cfg) {
  ordered_json j = ordered_json::object();
  for (const auto& f : kFields) {
    std::visit(
        [&](auto m) {
          const auto& v = cfg.*m;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            if (f.omitEmpty && v.empty()) return;
          } else if constexpr (std::is_same_v<V, bool>) {
            if (f.omitEmpty && !v) return;
          }
          j[f.key] = v;
        },
        f.member);
  }
  return goEscapeHTML(j.dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

Result<Config> decodeConfig(std::string_view bytes, const Config& base) {
  auto parsed = parseJSON(bytes);
  if (!parsed.ok()) return parsed.error();
  const ordered_json& j = *parsed;
  Config cfg = base;
  if (j.is_null()) return cfg;  // a JSON null leaves the record as it is
  if (!j.is_object()) return Error(std::string("json: cannot unmarshal ") + jsonKind(j) + " into Go value of type Config");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field* f = fieldFor(it.key());
    if (f == nullptr) continue;
    const ordered_json& v = it.value();
    if (v.is_null()) continue;
    Error err;
    std::visit(
        [&](auto m) {
          using V = std::decay_t<decltype(cfg.*m)>;
          if constexpr (std::is_same_v<V, std::string>) {
            if (v.is_string()) cfg.*m = v.template get<std::string>();
            else err = typeError(v, f->key, "string");
          } else if constexpr (std::is_same_v<V, uint64_t>) {
            // Only a non-negative integer literal fits (Go rejects 1.0, 1e3 and -0 as well).
            if (v.is_number_unsigned()) cfg.*m = v.template get<uint64_t>();
            else err = typeError(v, f->key, "uint64");
          } else {
            if (v.is_boolean()) cfg.*m = v.template get<bool>();
            else err = typeError(v, f->key, "bool");
          }
        },
        f->member);
    if (err) return err;
  }
  return cfg;
}

LegacyAPIKeys decodeLegacyKeys(std::string_view bytes) {
  LegacyAPIKeys out;
  auto parsed = parseJSON(bytes);
  if (!parsed.ok() || !parsed->is_object()) return out;
  struct {
    const char* key;
    std::string LegacyAPIKeys::*member;
  } const keys[] = {{"api_url", &LegacyAPIKeys::APIURL},
                    {"api_token", &LegacyAPIKeys::APIToken},
                    {"api_email", &LegacyAPIKeys::APIEmail}};
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    for (const auto& k : keys) {
      if (iequal(it.key(), k.key) && it.value().is_string()) out.*(k.member) = it.value().get<std::string>();
    }
  }
  return out;
}

Error writeFileAtomic(const std::string& path, std::string_view data) {
  auto tmp = writeTemp(path, data);
  if (!tmp.ok()) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return renameError(*tmp, path, e);
  }
  syncDir(stateDirOf(path));
  return {};
}

Error writeConfigFile(const std::string& path, const Config& cfg) { return writeFileAtomic(path, encodeConfig(cfg)); }

std::string configDir() {
  auto base = platform::userConfigDir();
  if (!base.ok() || base->empty()) return ".";
  std::string dir = joinPath(*base, kConfigDirName);
  std::string old = joinPath(*base, kOldConfigDirName);
  if (notExist(dir) && exists(old)) {
    if (::rename(old.c_str(), dir.c_str()) != 0) {
      logf("migrate config dir {} -> {}: {}", old, dir, renameError(old, dir, errno).text());
    }
  }
  if (!mkdirAll(dir)) return ".";
  return dir;
}

std::string defaultCfgPath() {
  std::string dir = configDir();
  std::string path = joinPath(dir, kConfigFileName);
  if (notExist(path)) {
    std::string old = joinPath(dir, kOldConfigFileName);
    if (exists(old) && ::rename(old.c_str(), path.c_str()) != 0) {
      logf("migrate config {} -> {}: {}", old, path, renameError(old, path, errno).text());
    }
  }
  return path;
}

std::string stateDirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string newDeviceID() { return "vk-" + hex_encode(random_bytes(16)); }

std::string deviceNameFor(std::string_view host) {
  if (host.empty() || host == "localhost") return "windows";
  return std::string(host);
}

std::string deviceName() { return deviceNameFor(platform::hostName()); }

std::string apiBaseToURL(std::string_view base) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!base.empty() && isSpace(base.front())) base.remove_prefix(1);
  while (!base.empty() && isSpace(base.back())) base.remove_suffix(1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  if (!out.empty() && !(out.size() >= 4 && out.compare(out.size() - 4, 4, "/api") == 0)) out += "/api";
  return out;
}

void installAPICacheStore(std::shared_ptr<APICacheStore> store) {
  std::lock_guard lk(g_storeMu);
  g_store = std::move(store);
}

std::shared_ptr<APICacheStore> apiCacheStore() {
  std::lock_guard lk(g_storeMu);
  if (!g_store) g_store = std::make_shared<NoAPICacheStore>();
  return g_store;
}

void ensureCredentials(Config& cfg, const std::string& path) {
  if (cfg.UID != 0 && !cfg.Secret.empty()) return;
  jrpc::Client client(cfg.BrokerURL, jrpc::kBrokerTimeout);
  protocol::RegisterResponse reg;
  Error err = client.Call("v1.register_user", jrpc::kNoParams, &reg);
  if (err) {
    logf("auto-register failed: {}", err.text());
    return;
  }
  cfg.UID = reg.uid;
  cfg.Secret = reg.secret;
  (void)writeConfigFile(path, cfg);  // a write failure is not fatal: the next start registers again
  logf("auto-registered as uid={} (saved to {})", cfg.UID, path);
}

Result<LoadedConfig> loadConfig(const std::string& flagPath) {
  LoadedConfig out;
  out.path = flagPath.empty() ? defaultCfgPath() : flagPath;
  out.stateDir = stateDirOf(out.path);
  Config& cfg = out.cfg;

  LegacyAPIKeys legacy;
  auto bytes = readFile(out.path);
  if (!bytes.ok()) {
    logf("no config file {}, starting with defaults", out.path);
  } else {
    auto decoded = decodeConfig(*bytes, cfg);
    if (!decoded.ok()) return Error("bad config " + out.path);
    cfg = std::move(*decoded);
    legacy = decodeLegacyKeys(*bytes);
    if (!legacy.APIURL.empty()) cfg.APIURL = legacy.APIURL;
    if (!legacy.APIToken.empty()) cfg.APIToken = legacy.APIToken;
    if (!legacy.APIEmail.empty()) cfg.APIEmail = legacy.APIEmail;
  }

  auto store = apiCacheStore();
  auto cached = store->load(out.stateDir);  // a damaged or foreign cache never stops start-up
  if (cached.ok() && cached->has_value()) {
    const APICacheRecord& rec = **cached;
    if (!rec.url.empty()) cfg.APIURL = apiBaseToURL(rec.url);
    if (!rec.token.empty()) cfg.APIToken = rec.token;
    if (!rec.email.empty()) cfg.APIEmail = rec.email;
  }
  if (legacy.any()) {
    if (Error err = store->saveState(out.stateDir, cfg)) logf("api cache: migration failed: {}", err.text());
  }

  ensureCredentials(cfg, out.path);
  if (cfg.DeviceID.empty()) cfg.DeviceID = newDeviceID();
  cfg.DirectNode = protocol::NodeDescriptor();
  (void)writeConfigFile(out.path, cfg);  // normalises the file to the current keys; failure is not fatal
  return out;
}

Result<std::string> generateConfigFile(const std::string& flagPath) {
  std::string path = flagPath.empty() ? defaultCfgPath() : flagPath;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Error("refusing to overwrite existing " + path);
  if (Error err = writeFileNew(path, encodeConfig(Config()))) return err;
  return path;
}

}  // namespace varkel::core
