#include "core/apibase/api_cache.h"
#include "core/apibase/urls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "lib/base/file_io.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/settings.h"
#include "lib/base/text.h"
#ifdef _WIN32
#include "platform/data_protection.h"
#endif

namespace varkel::apibase {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kUserKeySize = 32;

const Sentinel kCacheInvalid{"缓存内容无效，已删除"};

std::string errnoText(int e) { return std::strerror(e); }

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Local time in RFC 3339 with whole seconds and the zone offset ("Z" for UTC).
std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
#ifdef _WIN32
  std::tm utc = tm;
  long off = static_cast<long>(::_mkgmtime(&utc) - t);
#else
  long off = tm.tm_gmtoff;
#endif
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(off / 3600 % 100),
                static_cast<int>(off % 3600 / 60));
  return out + zone;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

#ifndef _WIN32
// The key file of the user layer. Reading refuses anything but a regular owner-only file of this
// user holding exactly the key; a symbolic link planted at the name is never followed.
Result<Bytes> readKeyFile(const std::string& keyPath, const std::string& dir) {
  int fd = ::open(keyPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return Error("cache key: " + keyPath + " is a symbolic link");
    return Error("cache key: open " + keyPath + ": " + errnoText(e), ErrKind::kOther);
  }
  struct stat st {};
  auto fail = [&](std::string text) -> Result<Bytes> {
    ::close(fd);
    return Error("cache key: " + keyPath + ": " + std::move(text));
  };
  if (::fstat(fd, &st) != 0) return fail(errnoText(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  bool ownerOK = st.st_uid == ::geteuid();
  if (!ownerOK && ::geteuid() == 0) {
    // Written while elevated, the key belongs to the folder's owner.
    struct stat dst {};
    ownerOK = ::stat(dir.c_str(), &dst) == 0 && dst.st_uid == st.st_uid;
  }
  if (!ownerOK) return fail("owned by another user");
  if ((st.st_mode & 077) != 0) return fail("readable by others");
  if (static_cast<std::size_t>(st.st_size) != kUserKeySize) return fail("wrong size");
  Bytes key(kUserKeySize);
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errnoText(errno) : "short read");
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return key;
}

// Creates the key file with a fresh random key. The key is written to a private temporary file
// first and then linked to its name, which fails when the name exists: the name never holds a
// partial key, and a concurrent creator's key is taken instead of replaced.
Result<Bytes> createKeyFile(const std::string& keyPath, const std::string& dir) {
  Bytes key = randomBytes(kUserKeySize);
  fileio::WriteOptions opts;
  opts.temp = dir + "/.cache.key.tmp-XXXXXX";
  opts.mode = 0600;
  // Written while elevated, the key belongs to the folder's owner.
  opts.owner = fileio::Owner::kFolderOwnerIfRoot;
  opts.commit = fileio::Commit::kLinkNew;
  auto res =
      fileio::writeFileAtomic(keyPath, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), opts);
  auto fail = [&](const std::string& op) -> Result<Bytes> {
    return Error("cache key: " + op + " " + keyPath + ": " + errnoText(res.err));
  };
  switch (res.failed) {
    case fileio::WriteStep::kNone: return key;
    case fileio::WriteStep::kCreate: return Error("cache key: create in " + dir + ": " + errnoText(res.err));
    case fileio::WriteStep::kChmod: return fail("chmod");
    case fileio::WriteStep::kChown: return fail("chown");
    case fileio::WriteStep::kWrite: return fail("write");
    case fileio::WriteStep::kSync: return fail("sync");
    case fileio::WriteStep::kClose: return fail("close");
    default:
      if (res.err == EEXIST) return readKeyFile(keyPath, dir);
      return fail("create");
  }
}
#endif

// The whole file, opened without following a symbolic link. nullopt when it does not exist.
Result<std::optional<std::string>> readCacheFile(const std::string& path) {
  // A cache record is a few hundred bytes; anything this large is not ours.
  auto res = fileio::readWholeFile(path, {.maxBytes = 1u << 20, .noFollow = true});
  switch (res.status) {
    case fileio::ReadStatus::kOk: return std::optional<std::string>(std::move(res.data));
    case fileio::ReadStatus::kAbsent: return std::optional<std::string>();
    case fileio::ReadStatus::kTooLarge: return Error("read " + path + ": file too large");
    case fileio::ReadStatus::kError: break;
  }
  return Error((res.failedAtOpen ? "open " : "read ") + path + ": " + errnoText(res.err));
}

}  // namespace

// ---- record -----------------------------------------------------------------------------------

std::string encodeAPICache(const APICache& c) {
  ordered_json j = ordered_json::object();
  j["url"] = c.URL;
  if (!c.Token.empty()) j["token"] = c.Token;
  if (!c.Email.empty()) j["email"] = c.Email;
  j["saved_at"] = c.SavedAt;
  j["learned_from"] = c.LearnedFrom;
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<APICache> decodeAPICache(std::string_view text) {
  std::string perr;
  auto j = parseJSON(text, &perr);
  if (!j) return Error("decode api cache: " + perr);
  if (!j->is_object()) return Error("decode api cache: not an object");
  APICache c;
  struct {
    const char* key;
    std::string APICache::*field;
  } const fields[] = {{"url", &APICache::URL},
                      {"token", &APICache::Token},
                      {"email", &APICache::Email},
                      {"saved_at", &APICache::SavedAt},
                      {"learned_from", &APICache::LearnedFrom}};
  for (const auto& f : fields) {
    const json* v = findKey(*j, f.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return Error(std::string("decode api cache: ") + f.key + " is not a string");
    c.*f.field = v->get<std::string>();
  }
  return c;
}

std::string normaliseCachedURL(std::string_view url) {
  std::string_view s = trimSlashes(url);
  for (std::string_view end : {"/api/config", "/config", "/api"}) {
    if (endsWith(s, end)) {
      s.remove_suffix(end.size());
      break;
    }
  }
  return std::string(trimSlashes(s));
}

std::string apiCachePath(const std::string& stateDir) {
  if (stateDir.empty()) return kAPICacheFileName;
  return stateDir + (stateDir.back() == '/' ? "" : "/") + kAPICacheFileName;
}

// ---- layers -----------------------------------------------------------------------------------

Result<Bytes> aesGcmSeal(ByteSpan key, ByteSpan plain) {
  if (key.size() != 32) return Error("crypto/aes: invalid key size");
  Bytes out(kNonceSize + plain.size() + kTagSize);
  randomBytes(MutableByteSpan(out.data(), kNonceSize));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plain.size()) != 1) {
    return Error("cipher: seal failed");
  }
  return out;
}

Result<Bytes> aesGcmOpen(ByteSpan key, ByteSpan box) {
  if (key.size() != 32) return Error("crypto/aes: invalid key size");
  if (box.size() < kNonceSize + kTagSize) return Error("ciphertext too short");
  std::size_t ctLen = box.size() - kNonceSize - kTagSize;
  Bytes plain(ctLen);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  Bytes tag(box.end() - kTagSize, box.end());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), box.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, box.data() + kNonceSize, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    return Error("cipher: message authentication failed");
  }
  return plain;
}

Bytes gcmKey(ByteSpan secret, std::string_view context) {
  Bytes in(secret.begin(), secret.end());
  in.insert(in.end(), context.begin(), context.end());
  Bytes key(SHA256_DIGEST_LENGTH);
  SHA256(in.data(), in.size(), key.data());
  return key;
}

Result<Bytes> gcmSeal(ByteSpan secret, ByteSpan plain, std::string_view context) {
  return aesGcmSeal(gcmKey(secret, context), plain);
}

Result<Bytes> gcmOpen(ByteSpan secret, ByteSpan box, std::string_view context) {
  return aesGcmOpen(gcmKey(secret, context), box);
}

#ifdef _WIN32
// Windows protects the layer for the user itself (DPAPI); dir holds no key file there.
Result<Bytes> userProtect(const std::string& dir, ByteSpan plain) {
  static const uint8_t zero = 0;
  return platform::protectForUser(plain.empty() ? ByteSpan(&zero, 1) : plain);
}

Result<Bytes> userUnprotect(const std::string& dir, ByteSpan blob) {
  if (blob.empty()) return Error("empty protected blob");
  return platform::unprotectForUser(blob);
}
#else
Result<Bytes> userProtect(const std::string& dir, ByteSpan plain) {
  std::string keyPath = dir + "/" + kAPICacheKeyFileName;
  auto key = readKeyFile(keyPath, dir);
  if (!key.ok()) {
    struct stat st {};
    if (::lstat(keyPath.c_str(), &st) == 0 || errno != ENOENT) return key.error();
    key = createKeyFile(keyPath, dir);
    if (!key.ok()) return key.error();
  }
  // An empty input is sealed as one zero byte, so the blob is never a bare nonce and tag.
  static const uint8_t zero = 0;
  return aesGcmSeal(*key, plain.empty() ? ByteSpan(&zero, 1) : plain);
}

Result<Bytes> userUnprotect(const std::string& dir, ByteSpan blob) {
  if (blob.empty()) return Error("empty protected blob");
  auto key = readKeyFile(dir + "/" + kAPICacheKeyFileName, dir);
  if (!key.ok()) return key.error();
  return aesGcmOpen(*key, blob);
}
#endif

// ---- store ------------------------------------------------------------------------------------

APICacheFile::APICacheFile(Bytes secret) : secret_(std::move(secret)) {}

Result<std::optional<APICache>> APICacheFile::loadAPICache(const std::string& path) {
  std::lock_guard lk(mu_);
  return loadLocked(path);
}

Result<std::optional<APICache>> APICacheFile::loadLocked(const std::string& path) {
  auto raw = readCacheFile(path);
  if (!raw.ok()) return raw.error();
  if (!raw->has_value()) return std::optional<APICache>();
  const std::string& file = **raw;
  std::string dir = dirOf(path);

  std::string plain;
  auto outer = userUnprotect(dir, asBytes(file));
  if (!outer.ok()) return wrap("缓存解密失败: ", outer.error());
  auto inner = gcmOpen(secret_, *outer, "");
  if (inner.ok()) {
    plain.assign(inner->begin(), inner->end());
  } else {
    // A file of an older build: the JSON right inside the user layer.
    plain.assign(outer->begin(), outer->end());
  }

  auto rec = decodeAPICache(plain);
  if (!rec.ok() || rec->URL.empty() || !validURL(rec->URL)) {
    ::unlink(path.c_str());
    return Error(kCacheInvalid);
  }
  rec->URL = normaliseCachedURL(rec->URL);
  return std::optional<APICache>(std::move(*rec));
}

Error APICacheFile::writeLocked(const std::string& path, const APICache& rec) {
  // An empty or unusable url makes the next load delete the file, and the sign-in with it.
  if (rec.URL.empty() || !validURL(rec.URL)) return Error("api cache: refusing to write an empty or invalid url");
  std::string text = encodeAPICache(rec);
  auto sealed = gcmSeal(secret_, asBytes(text), "");
  if (!sealed.ok()) return sealed.error();
  auto blob = userProtect(dirOf(path), *sealed);
  if (!blob.ok()) return blob.error();
  return config::writeFileAtomic(path, asText(*blob));
}

Error APICacheFile::saveAPICache(const std::string& path, std::string_view base, std::string_view line) {
  std::lock_guard lk(mu_);
  APICache rec;
  rec.URL = std::string(trimSlashes(base));
  rec.SavedAt = nowRFC3339();
  rec.LearnedFrom = std::string(line);
  if (rec.URL.empty() || !validURL(rec.URL)) return Error("api cache: refusing to write an empty or invalid url");
  auto old = loadLocked(path);
  if (old.ok() && old->has_value()) {
    rec.Token = (*old)->Token;
    rec.Email = (*old)->Email;
  }
  std::string dir = dirOf(path);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error("mkdir " + dir + ": " + errnoText(errno));
  return writeLocked(path, rec);
}

Error APICacheFile::saveAPIState(const std::string& path, const config::Config& cfg) {
  std::lock_guard lk(mu_);
  auto old = loadLocked(path);
  bool loaded = old.ok() && old->has_value();
  APICache rec;
  rec.URL = apiURLToBase(cfg.APIURL);
  if (rec.URL.empty() || !validURL(rec.URL)) rec.URL = loaded ? (*old)->URL : std::string();
  if (rec.URL.empty() || !validURL(rec.URL)) rec.URL = apiURLToBase(settings::defaultAPIURL());
  rec.Token = cfg.APIToken;
  rec.Email = cfg.APIEmail;
  rec.SavedAt = nowRFC3339();
  rec.LearnedFrom = loaded ? (*old)->LearnedFrom : std::string();
  return writeLocked(path, rec);
}

Result<std::optional<config::APICacheRecord>> APICacheFile::load(const std::string& stateDir) {
  const std::string path = apiCachePath(stateDir);
  {
    // The start-up load: writes of an earlier run that were cut short (a kill during a save)
    // left their temporary files, of the cache and of its key, beside them.
    std::lock_guard lk(mu_);
    int n = config::removeStaleTemps(path) + config::removeStaleTemps(dirOf(path) + "/" + kAPICacheKeyFileName);
    if (n > 0) logf("api cache: removed {} unfinished write(s) in {}", n, dirOf(path));
  }
  auto c = loadAPICache(path);
  if (!c.ok()) return c.error();
  if (!c->has_value()) return std::optional<config::APICacheRecord>();
  return std::optional<config::APICacheRecord>(config::APICacheRecord{(*c)->URL, (*c)->Token, (*c)->Email});
}

Error APICacheFile::saveState(const std::string& stateDir, const config::Config& cfg) {
  return saveAPIState(apiCachePath(stateDir), cfg);
}

}  // namespace varkel::apibase
