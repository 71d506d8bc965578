// The encrypted API cache: both layers, the load rules, every writer, the key file's checks and
// the start-up migration of legacy keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/apibase/api_cache.h"
#include "core/apibase/urls.h"
#include "core/config/config.h"
#include "lib/base/json.h"
#include "tests/support/support.h"

namespace varkel::apibase {
namespace {

using testing::read_file_text;
using testing::TempDir;

Bytes secretOf(uint8_t fill) { return Bytes(40, fill); }

void writeRaw(const std::string& path, ByteSpan b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool fileExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The JSON inside both layers of a cache file.
json openBoth(const std::string& dir, const Bytes& secret) {
  std::string raw = read_file_text(apibase::apiCachePath(dir));
  auto outer = apibase::userUnprotect(dir, asBytes(raw));
  EXPECT_TRUE(outer.ok()) << outer.error().text();
  auto inner = apibase::gcmOpen(secret, *outer, "");
  EXPECT_TRUE(inner.ok()) << inner.error().text();
  return *parseJSON(asText(*inner));
}

config::Config signedIn(std::string url, std::string token, std::string email) {
  config::Config c;
  c.APIURL = std::move(url);
  c.APIToken = std::move(token);
  c.APIEmail = std::move(email);
  return c;
}

TEST(GcmBox, SealsAndOpensOnlyUnderTheSameSecretAndContext) {
  Bytes plain = {'h', 'i'};
  auto box = apibase::gcmSeal(secretOf(1), plain, "");
  ASSERT_TRUE(box.ok());
  EXPECT_EQ(box->size(), 12 + 2 + 16u);
  auto back = apibase::gcmOpen(secretOf(1), *box, "");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, plain);
  EXPECT_FALSE(apibase::gcmOpen(secretOf(2), *box, "").ok());
  EXPECT_FALSE(apibase::gcmOpen(secretOf(1), *box, "token").ok());
  Bytes damaged = *box;
  damaged.back() ^= 1;
  EXPECT_FALSE(apibase::gcmOpen(secretOf(1), damaged, "").ok());
  EXPECT_EQ(apibase::gcmOpen(secretOf(1), Bytes(27), "").error().text(), "ciphertext too short");
  // The key is SHA-256 of secret followed by context.
  EXPECT_EQ(hexEncode(apibase::gcmKey(asBytes("abc"), "")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(apibase::gcmKey(asBytes("ab"), "c"), apibase::gcmKey(asBytes("abc"), ""));
}

TEST(CachedURL, NormalForm) {
  struct {
    const char* in;
    const char* want;
  } const cases[] = {
      {"https://h.example/api/config/", "https://h.example"},
      {"https://h.example/api/api", "https://h.example/api"},
      {"https://h.example/config", "https://h.example"},
      {"https://h.example/x/api//", "https://h.example/x"},
      {"https://h.example", "https://h.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(apibase::normaliseCachedURL(c.in), c.want) << c.in;
}

TEST(CachedURL, ValidURL) {
  struct {
    const char* in;
    bool ok;
  } const cases[] = {
      {"https://h.example", true},
      {" http://127.0.0.1:8080/api ", true},
      {"HTTPS://h.example/x", true},
      {"http://[::1]:80/", true},
      {"ftp://h.example", false},
      {"https://", false},
      {"https:///path", false},
      {"h.example/api", false},
      {"https://h.example/\r\nX: y", false},
      {"https://user@/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(apibase::validURL(c.in), c.ok) << c.in;
  EXPECT_EQ(apibase::apiURLToBase(" https://h.example/api/ "), "https://h.example");
}

class CacheFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  Bytes secret = secretOf(7);
  apibase::APICacheFile store{secret};
  std::string path() const { return apibase::apiCachePath(dir.path()); }
};

TEST_F(CacheFileTest, StateRoundTripsWithoutAnySecretInTheClear) {
  ASSERT_TRUE(store.saveAPIState(path(), signedIn("https://h.example/api", "tok-123456", "who@example.com")).ok());
  auto got = store.loadAPICache(path());
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->URL, "https://h.example");
  EXPECT_EQ((*got)->Token, "tok-123456");
  EXPECT_EQ((*got)->Email, "who@example.com");
  for (const char* name : {apibase::kAPICacheFileName, apibase::kAPICacheKeyFileName}) {
    std::string raw = read_file_text(dir.file(name));
    EXPECT_EQ(raw.find("tok-123456"), std::string::npos) << name;
    EXPECT_EQ(raw.find("who@example.com"), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(read_file_text(dir.file(apibase::kAPICacheKeyFileName)).size(), 32u);
}

TEST_F(CacheFileTest, EachWriterKeepsTheFieldsItDoesNotOwn) {
  ASSERT_TRUE(store.saveAPIState(path(), signedIn("https://a.example/api", "tok", "e@x")).ok());
  ASSERT_TRUE(store.saveAPICache(path(), "https://b.example/", "direct").ok());
  auto got = store.loadAPICache(path());
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->URL, "https://b.example");
  EXPECT_EQ((*got)->Token, "tok");
  EXPECT_EQ((*got)->Email, "e@x");
  EXPECT_EQ((*got)->LearnedFrom, "direct");

  // An empty APIURL keeps the stored url; the stored learned_from stays too.
  ASSERT_TRUE(store.saveAPIState(path(), signedIn("", "tok2", "")).ok());
  json j = openBoth(dir.path(), secret);
  EXPECT_EQ(j["url"], "https://b.example");
  EXPECT_EQ(j["learned_from"], "direct");
  EXPECT_EQ(j["token"], "tok2");
  EXPECT_FALSE(j.contains("email"));
  EXPECT_FALSE(j["saved_at"].get<std::string>().empty());

  // Signing out leaves no token and no email key.
  ASSERT_TRUE(store.saveAPIState(path(), signedIn("https://b.example/api", "", "")).ok());
  j = openBoth(dir.path(), secret);
  EXPECT_FALSE(j.contains("token"));
  EXPECT_FALSE(j.contains("email"));
  EXPECT_EQ(j["url"], "https://b.example");
}

TEST_F(CacheFileTest, NeverWritesAnEmptyURL) {
  EXPECT_FALSE(store.saveAPICache(path(), "", "direct").ok());
  EXPECT_FALSE(store.saveAPICache(path(), "///", "direct").ok());
  EXPECT_FALSE(fileExists(path()));
  // Nothing stored and no usable APIURL: the built-in default's base, never "".
  ASSERT_TRUE(store.saveAPIState(path(), signedIn("", "tok", "e@x")).ok());
  json j = openBoth(dir.path(), secret);
  EXPECT_TRUE(apibase::validURL(j["url"].get<std::string>())) << j.dump();
  auto got = store.loadAPICache(path());
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Token, "tok");
}

TEST_F(CacheFileTest, MissingFileIsNotAnError) {
  auto got = store.loadAPICache(path());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST_F(CacheFileTest, FilesThatDoNotOpenStay) {
  ASSERT_TRUE(store.saveAPIState(path(), signedIn("https://h.example/api", "tok", "e@x")).ok());
  std::string sealed = read_file_text(path());

  // Another user's key (the key file replaced): the user layer does not open.
  ASSERT_EQ(::unlink(dir.file(apibase::kAPICacheKeyFileName).c_str()), 0);
  ASSERT_TRUE(apibase::userProtect(dir.path(), asBytes("x")).ok());  // a fresh key
  auto got = store.loadAPICache(path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("缓存解密失败: ", 0), 0u) << got.error().text();
  EXPECT_EQ(read_file_text(path()), sealed);

  // An empty file.
  writeRaw(path(), {});
  got = store.loadAPICache(path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "缓存解密失败: empty protected blob");
  EXPECT_TRUE(fileExists(path()));
}

TEST_F(CacheFileTest, UnusableContentIsDeleted) {
  struct {
    const char* name;
    std::string json;
  } const cases[] = {
      {"bad JSON", "{\"url\": "},
      {"not an object", "[1,2]"},
      {"empty url", R"({"url":"","token":"t"})"},
      {"invalid url", R"({"url":"ftp://h.example","token":"t"})"},
      {"url of the wrong type", R"({"url":5})"},
  };
  for (const auto& c : cases) {
    auto inner = apibase::gcmSeal(secret, asBytes(c.json), "");
    auto outer = apibase::userProtect(dir.path(), *inner);
    ASSERT_TRUE(outer.ok());
    writeRaw(path(), *outer);
    auto got = store.loadAPICache(path());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), "缓存内容无效，已删除") << c.name;
    EXPECT_FALSE(fileExists(path())) << c.name;
  }
}

TEST_F(CacheFileTest, FileSealedUnderAnotherSecretIsDroppedNotRead) {
  apibase::APICacheFile other(secretOf(9));
  ASSERT_TRUE(other.saveAPIState(path(), signedIn("https://h.example/api", "tok", "e@x")).ok());
  auto got = store.loadAPICache(path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "缓存内容无效，已删除");
  EXPECT_FALSE(fileExists(path()));
}

TEST_F(CacheFileTest, LegacySingleLayerFileLoadsAndIsRewrittenWithBothLayers) {
  auto outer = apibase::userProtect(
      dir.path(),
      asBytes(
          R"({"url":"https://old.example/api/","token":"old-tok","email":"o@x","saved_at":"","learned_from":"lambda"})"));
  ASSERT_TRUE(outer.ok());
  writeRaw(path(), *outer);
  auto got = store.loadAPICache(path());
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->URL, "https://old.example");
  EXPECT_EQ((*got)->Token, "old-tok");
  ASSERT_TRUE(store.saveAPICache(path(), "https://new.example", "direct").ok());
  json j = openBoth(dir.path(), secret);  // fails unless both layers are there
  EXPECT_EQ(j["token"], "old-tok");
  EXPECT_EQ(j["url"], "https://new.example");
}

TEST_F(CacheFileTest, KeyFileMustBeAPrivateRegularFile) {
  std::string key = dir.file(apibase::kAPICacheKeyFileName);
  TempDir elsewhere;
  std::string target = elsewhere.file("k");
  writeRaw(target, Bytes(32, 1));
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), key.c_str()), 0);
  auto r = apibase::userProtect(dir.path(), asBytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("symbolic link"), std::string::npos) << r.error().text();
  EXPECT_FALSE(store.saveAPIState(path(), signedIn("https://h.example", "t", "")).ok());

  ASSERT_EQ(::unlink(key.c_str()), 0);
  writeRaw(key, Bytes(32, 1));
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  r = apibase::userProtect(dir.path(), asBytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("readable by others"), std::string::npos) << r.error().text();

  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  writeRaw(key, Bytes(31, 1));
  EXPECT_FALSE(apibase::userProtect(dir.path(), asBytes("x")).ok());
}

TEST_F(CacheFileTest, ConcurrentWritersNeverDropTheToken) {
  ASSERT_TRUE(store.saveAPIState(path(), signedIn("https://h.example/api", "keep-me", "e@x")).ok());
  std::thread race([&] {
    for (int i = 0; i < 40; i++)
      (void)store.saveAPICache(path(), "https://r" + std::to_string(i) + ".example", "direct");
  });
  for (int i = 0; i < 40; i++) (void)store.saveAPIState(path(), signedIn("", "keep-me", "e@x"));
  race.join();
  auto got = store.loadAPICache(path());
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Token, "keep-me");
  EXPECT_EQ((*got)->LearnedFrom, "direct");
}

// Temporary files of the cache and of its key beside them, by name.
std::vector<std::string> cacheTemps(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".cache.bin.tmp-") || name.starts_with(".cache.key.tmp-")) out.push_back(name);
  }
  return out;
}

// Writers killed in the middle of their saves leave temporary files behind; the next start
// removes them, keeps the cache it can read, and leaves other files alone.
TEST(APICacheStart, RemovesTheTemporaryFilesOfWritesCutShort) {
  TempDir dir;
  std::string cfg = dir.file("varkel-client.json");
  {
    std::ofstream f(cfg);
    f << R"({"broker_url":"http://127.0.0.1:1","uid":7,"secret":"s"})";
  }
  const Bytes secret = secretOf(5);
  apibase::APICacheFile store(secret);
  ASSERT_TRUE(
      store.saveAPIState(apibase::apiCachePath(dir.path()), signedIn("https://h.example/api", "kept", "k@x")).ok());
  // One of each left by an earlier run for certain, whatever the kills below leave.
  writeRaw(dir.file(".cache.bin.tmp-Ab3dEf"), asBytes("partial"));
  writeRaw(dir.file(".cache.key.tmp-Zy9xWv"), asBytes("partial"));
  // Not ours: a name of another length, and another file of the folder.
  writeRaw(dir.file(".cache.bin.tmp-other-name"), asBytes("x"));
  writeRaw(dir.file("cache.bin.bak"), asBytes("x"));

  int killed = 0;
  for (int i = 0; i < 60; i++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      apibase::APICacheFile writer(secret);
      for (;;)
        (void)writer.saveAPIState(apibase::apiCachePath(dir.path()), signedIn("https://h.example/api", "kept", "k@x"));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (i * 397) % 3000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    if (WIFSIGNALED(st)) ++killed;
  }
  EXPECT_EQ(killed, 60);
  auto before = cacheTemps(dir.path());
  SCOPED_TRACE(std::to_string(before.size()) + " temporary files before the start");
  EXPECT_GE(before.size(), 2u);

  installAPICacheStore(std::make_shared<apibase::APICacheFile>(secret));
  auto loaded = config::loadConfig(cfg);
  config::installAPICacheStore(nullptr);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->cfg.APIToken, "kept");
  auto after = cacheTemps(dir.path());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], ".cache.bin.tmp-other-name");
  EXPECT_TRUE(fileExists(dir.file("cache.bin.bak")));
}

// A legacy api_token in the configuration file survives the start-up rewrite that drops the key.
TEST(APICacheMigration, LegacyTokenIsKeptAcrossRestarts) {
  TempDir dir;
  std::string cfg = dir.file("varkel-client.json");
  {
    std::ofstream f(cfg);
    f << R"({"broker_url":"http://127.0.0.1:1","uid":7,"secret":"s","api_url":"https://h.example/api",)"
      << R"("api_token":"legacy-tok","api_email":"l@x"})";
  }
  installAPICacheStore(std::make_shared<apibase::APICacheFile>(secretOf(3)));
  auto first = config::loadConfig(cfg);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->cfg.APIToken, "legacy-tok");
  EXPECT_EQ(read_file_text(cfg).find("legacy-tok"), std::string::npos);
  auto second = config::loadConfig(cfg);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->cfg.APIToken, "legacy-tok");
  EXPECT_EQ(second->cfg.APIEmail, "l@x");
  EXPECT_EQ(second->cfg.APIURL, "https://h.example/api");
  config::installAPICacheStore(nullptr);
}

}  // namespace
}  // namespace varkel::apibase
