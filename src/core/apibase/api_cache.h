// The API cache file "cache.bin" in the state directory: the last good account API base (with the
// line that found it) and the sign-in state, kept outside the readable configuration file.
//
// Two layers, outermost first:
//   1. the user layer: AES-256-GCM under a random 32-byte key kept in the owner-only file
//      "cache.key" beside the cache (nonce ‖ ciphertext ‖ tag);
//   2. the build layer: AES-256-GCM under SHA-256(node-credential secret ‖ context), context "".
// The plaintext is the JSON record. Files of older builds carry the user layer alone; they are
// still read, and the next save writes both layers.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.h"
#include "lib/base/bytes.h"
#include "lib/base/error.h"

namespace varkel::apibase {

inline constexpr const char* kAPICacheFileName = "cache.bin";
inline constexpr const char* kAPICacheKeyFileName = "cache.key";

// The plaintext record.
struct APICache {
  std::string URL;          // "url": last good base, no trailing "/"; always written
  std::string Token;        // "token", left out when empty
  std::string Email;        // "email", left out when empty
  std::string SavedAt;      // "saved_at": local time, RFC 3339 with the zone offset
  std::string LearnedFrom;  // "learned_from": the race line that produced url, or ""
};

std::string encodeAPICache(const APICache& c);
// Fails on anything but a JSON object whose known members are strings.
Result<APICache> decodeAPICache(std::string_view text);

// The loaded url's normal form: trailing "/" cut, then the first of "/api/config", "/config",
// "/api" that ends it removed (only one), then trailing "/" cut again.
std::string normaliseCachedURL(std::string_view url);

// stateDir joined with "cache.bin".
std::string apiCachePath(const std::string& stateDir);

// AES-256-GCM boxes: 12-byte random nonce ‖ ciphertext ‖ 16-byte tag, no additional data.
Result<Bytes> aesGcmSeal(ByteSpan key, ByteSpan plain);
// "ciphertext too short" below 28 bytes; "cipher: message authentication failed" on a wrong key
// or a damaged box.
Result<Bytes> aesGcmOpen(ByteSpan key, ByteSpan box);
// The build layer, keyed by SHA-256(secret ‖ context). The node credentials use the sign-in token
// as context; the cache uses "".
Bytes gcmKey(ByteSpan secret, std::string_view context);
Result<Bytes> gcmSeal(ByteSpan secret, ByteSpan plain, std::string_view context);
Result<Bytes> gcmOpen(ByteSpan secret, ByteSpan box, std::string_view context);

// The user layer over the key file in dir. Protect creates the key file when it is missing;
// unprotect never does. The key file is opened without following symbolic links and refused
// unless it is a regular owner-only file of this user (or of the folder's owner when running as
// root) holding exactly 32 bytes.
Result<Bytes> userProtect(const std::string& dir, ByteSpan plain);
Result<Bytes> userUnprotect(const std::string& dir, ByteSpan blob);

// The real API cache store. One lock serialises every load and write of the file, and every write
// is load, change, atomic replace, so two writers never drop each other's fields.
class APICacheFile final : public config::APICacheStore {
 public:
  explicit APICacheFile(Bytes secret);

  // nullopt when the file does not exist. A file that opens but holds no usable record is deleted
  // ("缓存内容无效，已删除"); one that does not open stays ("缓存解密失败: %w").
  Result<std::optional<APICache>> loadAPICache(const std::string& path);
  // A new url (trailing "/" cut) and learned_from, keeping the stored token and e-mail. An empty
  // or invalid base is refused: the next load would delete the file, sign-in included.
  Error saveAPICache(const std::string& path, std::string_view base, std::string_view line);
  // The sign-in state and the URL of cfg, keeping the stored learned_from. When cfg's URL gives
  // no valid base, the stored one is kept, else the built-in default's; never an empty url.
  Error saveAPIState(const std::string& path, const config::Config& cfg);

  // APICacheStore, on apiCachePath(stateDir). load is the start-up read: it first removes the
  // temporary files that writes of an earlier run left when they were cut short.
  Result<std::optional<config::APICacheRecord>> load(const std::string& stateDir) override;
  Error saveState(const std::string& stateDir, const config::Config& cfg) override;

 private:
  Result<std::optional<APICache>> loadLocked(const std::string& path);
  Error writeLocked(const std::string& path, const APICache& rec);

  const Bytes secret_;
  std::mutex mu_;
};

}  // namespace varkel::apibase
