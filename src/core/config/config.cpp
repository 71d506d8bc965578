#include "core/config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/base/bytes.h"
#include "lib/base/file_io.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/settings.h"
#include "lib/base/text.h"
#include "lib/jrpc/jrpc.h"
#include "platform/host_info.h"

namespace varkel::config {

namespace {

// System error texts with the first letter lower-cased ("no such file or directory"), as they
// appear inside the file errors users see.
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
    {"block_outside", &Config::BlockOutside, true},
    {"firewall_mark", &Config::FirewallMark, true},
    {"proxy_china", &Config::ProxyChina, true},
    {"udp", &Config::Udp, true},
    {"selected_node", &Config::SelectedNode, true},
    {"device_id", &Config::DeviceID, true},
    {"connect_on_start", &Config::connectOnStart, true},
    {"net_threads", &Config::NetThreads, true},
};

// The field a key names: an exact match wins, otherwise the first match ignoring ASCII case.
const Field* fieldFor(std::string_view key) {
  for (const auto& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const auto& f : kFields) {
    if (text::iequal(key, f.key)) return &f;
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
  std::string err;
  if (auto j = parseOrderedJson(bytes, &err)) return std::move(*j);
  return Error("json: " + err);
}

// Inside strings the settings file carries <, >, &, U+2028 and U+2029 as \u003c, \u003e, \u0026,
// \u2028 and \u2029, so the file can be embedded in HTML safely; the other build writes them so,
// and keeping the same bytes means a file written by either build compares equal. They can only
// occur inside strings, so the whole text can be rewritten.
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

// Creates dir and its missing parents with mode 0700. true when dir ends up a directory (one that
// already existed included); false when a part of the path is not a directory or mkdir fails.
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

// The error text of a failed rename: "rename FROM TO: <system message>".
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

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string tempPrefix(const std::string& path) { return "." + baseName(path) + ".tmp-"; }

std::string tempTemplate(const std::string& path) { return joinPath(stateDirOf(path), tempPrefix(path) + "XXXXXX"); }

// The text of a failed temporary-file step, named after the file it stands for.
Error stepError(fileio::WriteStep step, const std::string& path, int e) {
  const char* op = "open";
  switch (step) {
    case fileio::WriteStep::kChmod: op = "chmod"; break;
    case fileio::WriteStep::kChown: op = "chown"; break;
    case fileio::WriteStep::kWrite: op = "write"; break;
    case fileio::WriteStep::kSync: op = "sync"; break;
    case fileio::WriteStep::kClose: op = "close"; break;
    default: break;
  }
  return Error(std::string(op) + " " + path + ": " + errnoText(e));
}

// Writes all of data at the descriptor's offset.
int writeAll(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// The write when no temporary file can be made beside path: over the file itself, then cut to
// the new length. Not one step, but the only write that reaches a file in a folder we may not
// write to.
Error writeInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Error("open " + path + ": " + errnoText(errno));
  auto fail = [&](const char* op, int e) -> Error {
    ::close(fd);
    return Error(std::string(op) + " " + path + ": " + errnoText(e));
  };
  if (int e = writeAll(fd, data)) return fail("write", e);
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return fail("truncate", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) return Error("close " + path + ": " + errnoText(errno));
  return {};
}

// Like writeFileAtomic, but never replaces an existing entry at path.
Error writeFileNew(const std::string& path, std::string_view data) {
  fileio::WriteOptions opts;
  opts.temp = tempTemplate(path);
  // link() fails with EEXIST instead of replacing, which closes the gap between the caller's
  // existence check and the write.
  opts.commit = fileio::Commit::kLinkNewOrRename;
  auto res = fileio::writeFileAtomic(path, data, opts);
  switch (res.failed) {
    case fileio::WriteStep::kNone: return {};
    case fileio::WriteStep::kLink:
      if (res.err == EEXIST) return Error("refusing to overwrite existing " + path);
      return Error("open " + path + ": " + errnoText(res.err));
    case fileio::WriteStep::kRename: return Error("open " + path + ": " + errnoText(res.err));
    default: return stepError(res.failed, path, res.err);
  }
}

// The store in use until the account side installs the real API cache.
class NoAPICacheStore final : public APICacheStore {
 public:
  Result<std::optional<APICacheRecord>> load(const std::string&) override { return std::optional<APICacheRecord>(); }
  // Nothing is signed in without the account side, so there is no state to keep.
  Error saveState(const std::string&, const Config&) override { return Error(); }
};

std::mutex gStoreMu;
std::shared_ptr<APICacheStore> gStore;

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
      APIURL(settings::defaultAPIURL()) {}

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
          } else {
            if (f.omitEmpty && v == 0) return;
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
  if (!j.is_object())
    return Error(std::string("json: cannot unmarshal ") + jsonKind(j) + " into Go value of type Config");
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
            // Only a non-negative integer literal fits (1.0, 1e3 and -0 are refused as well).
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
      if (text::iequal(it.key(), k.key) && it.value().is_string()) out.*(k.member) = it.value().get<std::string>();
    }
  }
  return out;
}

Result<std::string> resolveLinks(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::string to(4096, '\0');
    ssize_t n = ::readlink(cur.c_str(), to.data(), to.size());
    if (n < 0) return Error("readlink " + cur + ": " + errnoText(errno));
    to.resize(static_cast<std::size_t>(n));
    cur = !to.empty() && to.front() == '/' ? to : joinPath(stateDirOf(cur), to);
  }
  return Error("open " + path + ": " + errnoText(ELOOP));
}

Error writeFileAtomic(const std::string& path, std::string_view data) {
  auto target = resolveLinks(path);
  if (!target.ok()) return target.error();
  // The existing file's mode and owner, so that a run as another user (an elevated one) never
  // takes the file away from its owner.
  fileio::WriteOptions opts;
  opts.temp = tempTemplate(*target);
  opts.keepMode = true;
  opts.owner = fileio::Owner::kExistingOrFolder;
  auto res = fileio::writeFileAtomic(*target, data, opts);
  switch (res.failed) {
    case fileio::WriteStep::kNone: return {};
    case fileio::WriteStep::kRename: return renameError(res.temp, *target, res.err);
    case fileio::WriteStep::kCreate:
    case fileio::WriteStep::kChown: {
      // No temporary file could be made (a read-only or full folder), or only a write in place
      // keeps a file of another owner its owner's.
      struct stat st {};
      mode_t mode = ::stat(target->c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
      Error inPlace = writeInPlace(*target, data, mode);
      if (inPlace) return Error(stepError(res.failed, *target, res.err).text() + "; in place: " + inPlace.text());
      return {};
    }
    default: return stepError(res.failed, *target, res.err);
  }
}

int removeStaleTemps(const std::string& path) {
  auto target = resolveLinks(path);
  if (!target.ok()) return 0;
  std::string dir = stateDirOf(*target);
  std::string prefix = tempPrefix(*target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // mkostemp's six characters after our prefix; the file must be a plain one of this user.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::string full = joinPath(dir, std::string(name));
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(full.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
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

std::string newDeviceID() { return "vk-" + hexEncode(randomBytes(16)); }

std::string deviceNameFor(std::string_view host) {
  if (host.empty() || host == "localhost") return "windows";
  return std::string(host);
}

std::string deviceName() { return deviceNameFor(platform::hostName()); }

std::string apiBaseToURL(std::string_view base) {
  base = text::trimSpace(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  if (!out.empty() && !(out.size() >= 4 && out.compare(out.size() - 4, 4, "/api") == 0)) out += "/api";
  return out;
}

void installAPICacheStore(std::shared_ptr<APICacheStore> store) {
  std::lock_guard lk(gStoreMu);
  gStore = std::move(store);
}

std::shared_ptr<APICacheStore> apiCacheStore() {
  std::lock_guard lk(gStoreMu);
  if (!gStore) gStore = std::make_shared<NoAPICacheStore>();
  return gStore;
}

Error saveConfigFile(const std::string& path, const Config& cfg) {
  Error err = writeConfigFile(path, cfg);
  if (err) logf("save config {}: {}", path, err.text());
  return err;
}

void ensureCredentials(Config& cfg, const std::string& path, bool writeFile) {
  if (cfg.UID != 0 && !cfg.Secret.empty()) return;
  jrpc::Client client(cfg.BrokerURL, jrpc::kBrokerTimeout);
  protocol::RegisterResponse reg;
  // Start-up, before the service's loop runs: the call gets a loop of its own for its one exchange.
  Error err;
  asio::io_context io;
  asio::co_spawn(io, client.Call("v1.register_user", jrpc::kNoParams, &reg),
                 [&err](const std::exception_ptr& ep, Error e) {
                   err = ep ? Error("auto-register: internal error") : std::move(e);
                 });
  io.run();
  if (err) {
    logf("auto-register failed: {}", err.text());
    return;
  }
  cfg.UID = reg.uid;
  cfg.Secret = reg.secret;
  if (!writeFile) {
    logf("auto-registered as uid={} (not saved: {} was not read)", cfg.UID, path);
  } else if (saveConfigFile(path, cfg)) {
    logf("auto-registered as uid={} (not saved: the next start registers again)", cfg.UID);
  } else {
    logf("auto-registered as uid={} (saved to {})", cfg.UID, path);
  }
}

Result<LoadedConfig> loadConfig(const std::string& flagPath) {
  LoadedConfig out;
  out.path = flagPath.empty() ? defaultCfgPath() : flagPath;
  out.stateDir = stateDirOf(out.path);
  Config& cfg = out.cfg;

  struct stat st {};
  if (::stat(out.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Error("config " + out.path + " is a directory, not a file");
  }
  if (int n = removeStaleTemps(out.path); n > 0) logf("removed {} unfinished config write(s) beside {}", n, out.path);

  LegacyAPIKeys legacy;
  auto bytes = readFile(out.path);
  if (!bytes.ok()) {
    struct stat lst {};
    if (::stat(out.path.c_str(), &lst) != 0 && errno == ENOENT) {
      logf("no config file {}, starting with defaults", out.path);
    } else {
      // Writing defaults over a file we could not read (another owner's, after an elevated run)
      // would lose its account and choices for good.
      out.leaveFile = true;
      logf("config file {} cannot be read ({}); running on defaults and leaving the file as it is", out.path,
           bytes.error().text());
    }
  } else {
    auto decoded = decodeConfig(*bytes, cfg);
    if (!decoded.ok()) return Error("bad config " + out.path + "\n" + decoded.error().text());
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

  ensureCredentials(cfg, out.path, !out.leaveFile);
  if (cfg.DeviceID.empty()) cfg.DeviceID = newDeviceID();
  cfg.DirectNode = protocol::NodeDescriptor();
  // Normalises the file to the current keys; a failure is logged and does not stop the start. A
  // file already in that form is left alone: its rewrite (two fsyncs) was most of a start's wait.
  if (!out.leaveFile) {
    std::string text = encodeConfig(cfg);
    if (!bytes.ok() || *bytes != text) {
      if (Error err = writeFileAtomic(out.path, text)) logf("save config {}: {}", out.path, err.text());
    }
  }
  return out;
}

Result<std::string> generateConfigFile(const std::string& flagPath) {
  std::string path = flagPath.empty() ? defaultCfgPath() : flagPath;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Error("refusing to overwrite existing " + path);
  if (Error err = writeFileNew(path, encodeConfig(Config()))) return err;
  return path;
}

}  // namespace varkel::config
