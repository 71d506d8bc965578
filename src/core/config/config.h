// The client's settings record, its JSON file, where the file lives, and the start-up load
// sequence (defaults, file, legacy keys, API cache, broker registration, device id, rewrite).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/protocol/protocol.h"

namespace varkel::config {

// One flat record. Field order is the key order of the file. Fields marked "never stored" have no
// key: they are neither read from nor written to the file.
struct Config {
  Config();  // the defaults; not an aggregate (GCC 12 coroutine arguments)

  std::string BrokerURL;                // "broker_url"
  uint64_t UID = 0;                     // "uid"
  std::string Secret;                   // "secret"
  std::string SocksAddr;                // "socks_addr"; empty: no built-in SOCKS5 listener
  bool Socks5Enabled = false;           // "socks5_enabled", left out when false
  std::string Socks5Addr;               // "socks5_addr", left out when empty
  std::string HTTPAddr;                 // "http_addr"; empty: no HTTP proxy
  std::string ControlAddr;              // "control_addr"
  std::string Mode;                     // "mode": "socks" or "tun"
  std::string ForceExit;                // "force_exit", left out when empty; carried, never acted on
  std::string LocalBindIP;              // never stored
  std::string DnsUpstream;              // "dns_upstream", left out when empty
  bool BlockLAN = false;                // "block_lan", left out when false
  bool BlockOutside = false;            // "block_outside", left out when false: the kill switch
  uint64_t FirewallMark = 0;            // "firewall_mark", left out when 0 (the kill switch's default mark)
  bool ProxyChina = false;              // "proxy_china", left out when false
  bool Udp = false;                     // "udp", left out when false: UDP carried (SOCKS5 UDP ASSOCIATE, global mode)
  std::string SelectedNode;             // "selected_node", left out when empty
  std::string DeviceID;                 // "device_id", left out when empty
  bool connectOnStart = false;          // "connect_on_start", left out when false: connect once at start
  uint64_t NetThreads = 0;              // "net_threads", left out when 0 (the default: one per CPU, at most 4)
  protocol::NodeDescriptor DirectNode;  // never stored
  std::string APIURL;                   // never stored (kept in the API cache)
  std::string APIToken;                 // never stored (kept in the API cache)
  std::string APIEmail;                 // never stored (kept in the API cache)
  // Never stored: the number of the change of the running record this copy was taken after (0 for
  // a record that never was the running one). Copies reach their consumers in any order; a
  // consumer skips one older than the copy it holds.
  uint64_t seq = 0;
};

// ---- the file ---------------------------------------------------------------------------------

// The file text: one JSON object indented by two spaces, keys in field order, left-out keys
// omitted when false or empty. No trailing line break.
std::string encodeConfig(const Config& cfg);

// Decodes a file's bytes over `base` (normally the defaults): missing keys keep base's values, a
// present key replaces it even when empty, JSON null and unknown keys change nothing, keys match
// case-insensitively (an exact match wins). Malformed JSON or a value of the wrong type is an
// error. A pure function: fuzzed as fuzz_config_decode.
Result<Config> decodeConfig(std::string_view bytes, const Config& base);

// The account state older versions kept in the file ("api_url", "api_token", "api_email").
// Values that are missing or not strings come back empty.
struct LegacyAPIKeys {
  std::string APIURL, APIToken, APIEmail;
  bool any() const { return !APIURL.empty() || !APIToken.empty() || !APIEmail.empty(); }
};
LegacyAPIKeys decodeLegacyKeys(std::string_view bytes);

// Replaces path's contents as one step: a temporary file in the same folder is written, flushed
// to disk and renamed over path. A symbolic link is followed and its final target written (the
// link stays). An existing file keeps its owner and mode; a new one is owner-only (0600), and
// when made by root it belongs to the folder's owner. When no temporary file can be made there
// (a read-only or full folder, or a file of another owner that only a write in place keeps), the
// file is written in place. On failure the temporary file is removed and the error says why.
Error writeFileAtomic(const std::string& path, std::string_view data);

// When running as root, hands the file open on fd inside dir to dir's owner and group (a
// root-owned folder keeps root), so the user's next unelevated start can read it.
Error keepFolderOwner(int fd, const std::string& dir);

// path with its symbolic links followed to the final target (which may not exist yet).
Result<std::string> resolveLinks(const std::string& path);

// Removes temporary files a write of path left behind when it was cut short (a kill during a
// save): plain files of this user named like ours beside path's target. Returns how many.
int removeStaleTemps(const std::string& path);

// Encodes cfg and writes it to path with writeFileAtomic.
Error writeConfigFile(const std::string& path, const Config& cfg);
// writeConfigFile, and a failure logged as "save config <path>: <reason>".
Error saveConfigFile(const std::string& path, const Config& cfg);

// ---- paths ------------------------------------------------------------------------------------

inline constexpr const char* kConfigFileName = "varkel-client.json";
inline constexpr const char* kOldConfigFileName = "halvex-client.json";
inline constexpr const char* kConfigDirName = "Varkel";
inline constexpr const char* kOldConfigDirName = "VarkelVPN";

// The configuration folder: the platform's per-user folder joined with "Varkel", moved from
// "VarkelVPN" when only the old one exists, created (0700) when missing; "." when the platform
// folder is unknown or the folder cannot be created.
std::string configDir();

// configDir() joined with "varkel-client.json", moved from "halvex-client.json" when only the old
// name exists.
std::string defaultCfgPath();

// The folder that holds path ("." for a bare file name).
std::string stateDirOf(const std::string& path);

// ---- identity ---------------------------------------------------------------------------------

// "vk-" and 32 lower-case hexadecimal digits from the system's cryptographic random source.
std::string newDeviceID();

// The computer's host name; "windows" when it is unknown, empty or "localhost".
std::string deviceName();
// The rule of deviceName for a given host name.
std::string deviceNameFor(std::string_view host);

// The account API URL of a base: white space and trailing "/" cut, "/api" appended when the
// result is non-empty and does not end with it.
std::string apiBaseToURL(std::string_view base);

// ---- API cache --------------------------------------------------------------------------------

// What the encrypted API cache beside the configuration file holds for start-up.
struct APICacheRecord {
  std::string url, token, email;
};

// The API cache file. The account side installs the real store; until one is installed there is
// no cache: loading finds nothing and saving writes nothing.
class APICacheStore {
 public:
  virtual ~APICacheStore() = default;
  // nullopt: no cache file.
  virtual Result<std::optional<APICacheRecord>> load(const std::string& stateDir) = 0;
  // Writes the sign-in state and the URL of cfg, keeping what the file holds beyond them.
  virtual Error saveState(const std::string& stateDir, const Config& cfg) = 0;
};
void installAPICacheStore(std::shared_ptr<APICacheStore> store);
std::shared_ptr<APICacheStore> apiCacheStore();

// ---- start-up ---------------------------------------------------------------------------------

// Registers with the broker at cfg.BrokerURL ("v1.register_user", 30-second limit) when cfg has
// no UID or no Secret, and on success stores the credentials in cfg and writes the file at path.
// A failed registration is logged; cfg keeps its empty credentials.
// writeFile false: the credentials stay in cfg only (the file is being left alone).
void ensureCredentials(Config& cfg, const std::string& path, bool writeFile = true);

struct LoadedConfig {
  std::string path;      // the configuration file in use
  std::string stateDir;  // its folder: API cache and downloaded rule lists live there
  Config cfg;
  // The file exists but could not be read: this run works on defaults and never writes it.
  bool leaveFile = false;
};

// The load sequence: path from the flag or defaultCfgPath(); stale temporary files removed;
// defaults; the file decoded over them (missing file: defaults and a log line; a folder: an
// error; a file that cannot be read: defaults, a log line, leaveFile; malformed: the error
// "bad config <path>" with the decoder's reason on a second line); legacy keys; API cache; broker
// registration; device id; direct node cleared; the file rewritten (unless leaveFile). A failed
// write is logged with its reason and does not stop the start.
Result<LoadedConfig> loadConfig(const std::string& flagPath);

// Writes a default file at flagPath, or at defaultCfgPath() when empty (which creates the folder).
// Fails with "refusing to overwrite existing <path>" when anything exists there; nothing is
// written then. Returns the path written.
Result<std::string> generateConfigFile(const std::string& flagPath);

}  // namespace varkel::config
