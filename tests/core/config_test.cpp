// The configuration file, its paths and migrations, the load sequence and the command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config/client_flags.h"
#include "core/config/config.h"
#include "lib/base/json.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::config;
using varkel::testing::read_file_text;
using varkel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Replaces any old contents. The stream is closed when the function returns, so the bytes can be
// read by the next call. An existing file is truncated in place and keeps its inode and mode,
// which the mode and inode checks below depend on.
void writeAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// ordered_json keeps the keys in the order of the text. The plain json type would sort them, and a
// test of the encoder's field order would then prove nothing.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  auto j = ordered_json::parse(text);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Lists one level only, hidden names included, so a temporary file left behind by a write shows up
// in the comparison.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator promises no order, so sorting makes the result comparable with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

int modeOf(const std::string& path) {
  // Zeroed first because the result of stat is not checked: a missing path then gives mode 0,
  // which matches none of the expected modes.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits, so a folder and a file with the same permissions compare
  // alike.
  return static_cast<int>(st.st_mode & 0777);
}

// Sets (or clears, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  // Where a TempDir supplies the value, declare this object after it: destruction runs in reverse,
  // so the variable is restored before the folder goes away.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv or unsetenv runs, since either may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Empty optional means the variable was not set at all. An empty string means it was set to
  // nothing, and the destructor restores the two differently.
  std::optional<std::string> old_;
};

// An API cache that remembers what it was asked to save.
class FakeStore : public config::APICacheStore {
 public:
  // What load hands out, whatever path it is asked for. Without a value it stands for a cache that
  // holds nothing yet.
  std::optional<config::APICacheRecord> record;
  int saves = 0;
  config::Config saved;
  Result<std::optional<config::APICacheRecord>> load(const std::string&) override { return record; }
  // Counts the call and keeps a copy of the configuration, then returns an empty Error, which
  // converts to false and means success.
  Error saveState(const std::string&, const config::Config& cfg) override {
    saves++;
    saved = cfg;
    return {};
  }
};

// "vk-" and 32 lower-case hexadecimal digits.
bool isDeviceID(const std::string& s) {
  // 35 is the 3 characters of the prefix plus 32 digits. rfind with position 0 can match only at
  // the start, and the digit search begins at index 3, just behind the prefix.
  return s.size() == 35 && s.rfind("vk-", 0) == 0 && s.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
}

}  // namespace

// ---- file format ------------------------------------------------------------------------------

TEST(ConfigFile, GenerateWritesExactlyTheTenDefaultKeys) {
  TempDir d;
  std::string path = d.file("c.json");
  auto written = config::generateConfigFile(path);
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(*written, path);
  std::string text = read_file_text(path);
  auto j = ordered_json::parse(text);
  std::vector<std::pair<std::string, ordered_json>> got;
  for (auto it = j.begin(); it != j.end(); ++it) got.emplace_back(it.key(), it.value());
  // A list of pairs and not a JSON object, because the position of each key is part of what is
  // checked. The values are typed too: uid has to be the number 0, not a string.
  std::vector<std::pair<std::string, ordered_json>> want = {
      {"broker_url", "http://127.0.0.1:2078"},
      {"uid", 0},
      {"secret", ""},
      {"socks_addr", "127.0.0.1:9909"},
      {"socks5_addr", "127.0.0.1:1080"},
      {"http_addr", "127.0.0.1:9910"},
      {"control_addr", "127.0.0.1:9976"},
      {"mode", "socks"},
      {"dns_upstream", "8.8.8.8:53"},
      {"selected_node", "auto"},
  };
  // Has to be an ASSERT: the loop below indexes got by the size of want and would run past its end
  // if keys were missing.
  ASSERT_EQ(got.size(), want.size()) << text;
  for (std::size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_EQ(got[i].second, want[i].second) << want[i].first;
  }
  // Two-space indentation, no prefix.
  EXPECT_EQ(text.rfind("{\n  \"broker_url\": \"http://127.0.0.1:2078\",\n  \"uid\": 0,\n", 0), 0u) << text;
  EXPECT_EQ(modeOf(path), 0600);
  // The target is the only entry, so the write left no temporary file beside it.
  EXPECT_EQ(filesIn(d.path()), std::vector<std::string>{"c.json"});
}

TEST(ConfigFile, GenerateRefusesAnythingAtThePath) {
  TempDir d;
  std::string path = d.file("c.json");
  writeAll(path, "keep me");
  auto r = config::generateConfigFile(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "refusing to overwrite existing " + path);
  EXPECT_EQ(read_file_text(path), "keep me");

  // A dangling symbolic link is "something" too: nothing may be created through it.
  std::string link = d.file("link.json");
  // exists() follows links and would report this path as free, because target.json is missing. The
  // refusal must therefore come from looking at the link itself.
  ASSERT_EQ(::symlink(d.file("target.json").c_str(), link.c_str()), 0);
  auto r2 = config::generateConfigFile(link);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().text(), "refusing to overwrite existing " + link);
  EXPECT_FALSE(fs::exists(d.file("target.json")));
}

TEST(ConfigFile, GenerateWithExplicitPathCreatesNoFolder) {
  TempDir d;
  std::string path = d.file("missing/c.json");
  // Only the parent folder is missing here. A path given by the caller is taken as it is, so the
  // call fails and names the path instead of making the folder.
  auto r = config::generateConfigFile(path);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find(path), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(d.file("missing")));
}

TEST(ConfigFile, GenerateWithoutPathUsesTheConfigFolder) {
  TempDir d;
  ScopedEnv xdg("XDG_CONFIG_HOME", d.path().c_str());
  // With an empty path the default location is used. In contrast to an explicit path, its folder
  // is created, open to the owner only.
  auto r = config::generateConfigFile("");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, d.path() + "/Varkel/varkel-client.json");
  EXPECT_EQ(modeOf(d.path() + "/Varkel"), 0700);
}

TEST(ConfigFile, DecodesOverDefaults) {
  // Used both as the base that each input is decoded over and as the expected value of untouched
  // fields. The lambdas hold it by reference, so it has to outlive the table.
  const config::Config def;
  struct Case {
    const char* name;
    const char* input;
    std::function<void(const config::Config&)> check;
  } cases[] = {
      {"only credentials", R"({"uid": 7, "secret": "s"})",
       [&](const config::Config& c) {
         EXPECT_EQ(c.UID, 7u);
         EXPECT_EQ(c.Secret, "s");
         EXPECT_EQ(c.HTTPAddr, def.HTTPAddr);
         EXPECT_EQ(c.SocksAddr, def.SocksAddr);
         EXPECT_EQ(c.ControlAddr, def.ControlAddr);
         EXPECT_EQ(c.Mode, "socks");
         EXPECT_EQ(c.SelectedNode, "auto");
         EXPECT_EQ(c.DnsUpstream, "8.8.8.8:53");
         EXPECT_EQ(c.BrokerURL, "http://127.0.0.1:2078");
         EXPECT_FALSE(c.connectOnStart);  // files from before the setting existed
       }},
      {"empty value replaces the default", R"({"http_addr": "", "selected_node": "", "dns_upstream": ""})",
       [](const config::Config& c) {
         // An empty string is a real value, different from an absent key: for the addresses it has
         // to survive decoding and not turn back into the default.
         EXPECT_EQ(c.HTTPAddr, "");
         EXPECT_EQ(c.SelectedNode, "");
         EXPECT_EQ(c.DnsUpstream, "");
       }},
      {"null keeps the default", R"({"http_addr": null, "uid": null, "block_lan": null})",
       [&](const config::Config& c) {
         EXPECT_EQ(c.HTTPAddr, def.HTTPAddr);
         EXPECT_EQ(c.UID, 0u);
         EXPECT_FALSE(c.BlockLAN);
       }},
      {"unknown and never-stored keys are ignored",
       R"({"foo": [1, {"x": 2}], "local_bind_ip": "10.0.0.1", "direct_node": {"address": "x"}, "api_token": "t"})",
       [&](const config::Config& c) {
         // These keys name fields that exist in Config, yet the decoder must not fill them from
         // the file. They are skipped in the same way as the unknown key foo.
         EXPECT_EQ(c.LocalBindIP, "");
         EXPECT_EQ(c.DirectNode.address, "");
         EXPECT_EQ(c.APIToken, "");
         EXPECT_EQ(c.HTTPAddr, def.HTTPAddr);
       }},
      {"keys match ignoring case, the later one wins",
       R"({"UID": 9, "Control_Addr": "127.0.0.1:1", "mode": "tun", "MODE": "socks"})",
       [](const config::Config& c) {
         EXPECT_EQ(c.UID, 9u);
         EXPECT_EQ(c.ControlAddr, "127.0.0.1:1");
         // The document holds "mode": "tun" and then "MODE": "socks". Both match the same field,
         // so the second overwrites the first; "tun" here would mean the first had won.
         EXPECT_EQ(c.Mode, "socks");
       }},
      {"every stored field", R"({"socks5_enabled": true, "socks5_addr": "127.0.0.1:1081", "force_exit": "x",
          "block_lan": true, "proxy_china": true, "device_id": "vk-1", "uid": 18446744073709551615,
          "connect_on_start": true, "udp": true, "block_outside": true, "firewall_mark": 4096})",
       [](const config::Config& c) {
         EXPECT_TRUE(c.connectOnStart);
         EXPECT_TRUE(c.Udp);
         EXPECT_TRUE(c.BlockOutside);
         EXPECT_EQ(c.FirewallMark, 4096u);
         EXPECT_TRUE(c.Socks5Enabled);
         EXPECT_EQ(c.Socks5Addr, "127.0.0.1:1081");
         EXPECT_EQ(c.ForceExit, "x");
         EXPECT_TRUE(c.BlockLAN);
         EXPECT_TRUE(c.ProxyChina);
         EXPECT_EQ(c.DeviceID, "vk-1");
         // 18446744073709551615 is 2^64 - 1, the largest uid possible. It survives only if the
         // number never passes through a double, which cannot hold it exactly.
         EXPECT_EQ(c.UID, UINT64_MAX);
       }},
      {"a JSON null document changes nothing", "null",
       [&](const config::Config& c) { EXPECT_EQ(c.HTTPAddr, def.HTTPAddr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeConfig(c.input, def);
    ASSERT_TRUE(r.ok()) << r.error().text();
    c.check(*r);
  }
}

TEST(ConfigFile, RejectsMalformedFiles) {
  // First come texts that are not one JSON object: empty, cut off, another top-level type, or
  // trailing data. Then come wrong value types, and last two syntax errors. For uid, 1e3 is
  // refused although it equals 1000, and 18446744073709551616 is one more than a uint64_t can
  // hold.
  const char* bad[] = {
      "",
      "   \n",
      "{",
      "[]",
      "\"text\"",
      "{} {}",
      "{\"uid\": \"7\"}",
      "{\"uid\": -1}",
      "{\"uid\": 1.5}",
      "{\"uid\": 1e3}",
      "{\"uid\": 18446744073709551616}",
      "{\"block_lan\": \"true\"}",
      "{\"block_outside\": 1}",
      "{\"firewall_mark\": -1}",
      "{\"mode\": 5}",
      "{\"secret\": [\"s\"]}",
      "{\"uid\": 1,}",
      "{'uid': 1}",
  };
  for (const char* b : bad) {
    auto r = decodeConfig(b, config::Config());
    EXPECT_FALSE(r.ok()) << "accepted: " << b;
  }
}

TEST(ConfigFile, EncodesKeysInFieldOrderAndLeavesOutEmptyOptionalOnes) {
  config::Config c;
  // A default Config gives ten keys. uid and secret appear although they are 0 and empty, while
  // optional fields such as force_exit and device_id stay out until they hold something.
  EXPECT_EQ(keysOf(encodeConfig(c)),
            (std::vector<std::string>{"broker_url", "uid", "secret", "socks_addr", "socks5_addr", "http_addr",
                                      "control_addr", "mode", "dns_upstream", "selected_node"}));
  c.BrokerURL = "http://b";
  c.UID = 42;
  c.Secret = "a<b>&c";
  // Emptied fields fall into two groups. socks_addr and http_addr are still written as "", whereas
  // socks5_addr, dns_upstream and selected_node vanish from the text.
  c.SocksAddr = "";
  c.Socks5Enabled = true;
  c.Socks5Addr = "";
  c.HTTPAddr = "";
  c.ForceExit = "fx";
  // Set to a value on purpose, but absent from the expected text: like APIToken and DirectNode
  // below, this field is never written to the file.
  c.LocalBindIP = "10.1.1.1";
  c.DnsUpstream = "";
  c.BlockLAN = true;
  c.BlockOutside = true;
  c.FirewallMark = 4096;
  c.ProxyChina = true;
  c.Udp = true;
  c.SelectedNode = "";
  c.DeviceID = "vk-00";
  c.connectOnStart = true;
  c.APIToken = "never stored";
  c.DirectNode.address = "never stored";
  const std::string want =
      "{\n"
      "  \"broker_url\": \"http://b\",\n"
      "  \"uid\": 42,\n"
      "  \"secret\": \"a\\u003cb\\u003e\\u0026c\",\n"
      "  \"socks_addr\": \"\",\n"
      "  \"socks5_enabled\": true,\n"
      "  \"http_addr\": \"\",\n"
      "  \"control_addr\": \"127.0.0.1:9976\",\n"
      "  \"mode\": \"socks\",\n"
      "  \"force_exit\": \"fx\",\n"
      "  \"block_lan\": true,\n"
      "  \"block_outside\": true,\n"
      "  \"firewall_mark\": 4096,\n"
      "  \"proxy_china\": true,\n"
      "  \"udp\": true,\n"
      "  \"device_id\": \"vk-00\",\n"
      "  \"connect_on_start\": true\n"
      "}";
  // Compares the whole text, so key order, two-space indentation and the absence of a final
  // newline are all fixed. loadConfig rewrites files that differ from this form, so a change in
  // the encoder makes existing files be written anew.
  EXPECT_EQ(encodeConfig(c), want);

  auto back = decodeConfig(encodeConfig(c), config::Config());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Secret, c.Secret);
  // Stays empty because the key was written as "". Had the encoder left it out, reading back would
  // bring the default address and switch the listener setting on again.
  EXPECT_EQ(back->SocksAddr, "");
  EXPECT_EQ(back->HTTPAddr, "");
  EXPECT_EQ(back->UID, 42u);
  EXPECT_EQ(back->ForceExit, "fx");
  EXPECT_TRUE(back->connectOnStart);
  EXPECT_TRUE(back->Udp);
  // Left out when empty, so reading it back gives the default again.
  EXPECT_EQ(back->SelectedNode, "auto");
  EXPECT_EQ(back->DnsUpstream, "8.8.8.8:53");
}

// ---- atomic writes ----------------------------------------------------------------------------

TEST(ConfigFile, AtomicWriteKeepsTheModeOfAnExistingFileAndMakesNewOnesOwnerOnly) {
  TempDir d;
  std::string path = d.file("c.json");
  writeAll(path, "old");
  ::chmod(path.c_str(), 0644);
  // An Error is true when something failed, so ASSERT_FALSE here means that the write succeeded.
  ASSERT_FALSE(config::writeFileAtomic(path, "new contents"));
  EXPECT_EQ(read_file_text(path), "new contents");
  // The new contents arrive in a new file that replaces the old one by rename, so the old mode
  // does not carry over by itself and has to be copied.
  EXPECT_EQ(modeOf(path), 0644);
  std::string fresh = d.file("new.json");
  ASSERT_FALSE(config::writeFileAtomic(fresh, "x"));
  EXPECT_EQ(modeOf(fresh), 0600);
  EXPECT_EQ(filesIn(d.path()), (std::vector<std::string>{"c.json", "new.json"}));
}

// Run as root (an elevated run): another user's file stays theirs, and a file made in their
// folder becomes theirs.
TEST(ConfigFile, AtomicWriteByRootKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  TempDir d;
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  // The folder is handed over as well, because the file that does not exist yet has no owner to
  // keep and takes that of its folder.
  ASSERT_EQ(::chown(d.path().c_str(), nobody, nogroup), 0);
  std::string path = d.file("c.json");
  writeAll(path, "old");
  ASSERT_EQ(::chown(path.c_str(), nobody, nogroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  std::string fresh = d.file("new.json");
  ASSERT_FALSE(config::writeFileAtomic(path, "new"));
  ASSERT_FALSE(config::writeFileAtomic(fresh, "new"));
  // One path had an owner before the write and the other takes it from the folder; both must end
  // up with the same user and group.
  for (const auto& p : {path, fresh}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody) << p;
    EXPECT_EQ(st.st_gid, nogroup) << p;
    EXPECT_EQ(read_file_text(p), "new");
  }
  EXPECT_EQ(modeOf(path), 0640);
  EXPECT_EQ(modeOf(fresh), 0600);
}

TEST(ConfigFile, AtomicWriteFollowsLinks) {
  TempDir d;
  fs::create_directory(d.file("real"));
  // A chain with a relative step, and a link whose target does not exist yet.
  writeAll(d.file("real/c.json"), "old");
  // A relative target is resolved from the folder of the link, not from the working directory. The
  // chain is link.json, then mid.json, then real/c.json.
  fs::create_symlink("real/c.json", d.file("mid.json"));
  fs::create_symlink(d.file("mid.json"), d.file("link.json"));
  fs::create_symlink("real/later.json", d.file("dangling.json"));
  ASSERT_FALSE(config::writeFileAtomic(d.file("link.json"), "via link"));
  ASSERT_FALSE(config::writeFileAtomic(d.file("dangling.json"), "made"));
  // A rename onto the link's own path would replace the link by a plain file. The links survive
  // only because the write resolves them first and renames at the final target.
  EXPECT_TRUE(fs::is_symlink(d.file("link.json")));
  EXPECT_TRUE(fs::is_symlink(d.file("mid.json")));
  EXPECT_TRUE(fs::is_symlink(d.file("dangling.json")));
  EXPECT_EQ(read_file_text(d.file("real/c.json")), "via link");
  EXPECT_EQ(read_file_text(d.file("real/later.json")), "made");
  // The listing of the target folder also shows that no temporary file stayed there.
  EXPECT_EQ(filesIn(d.file("real")), (std::vector<std::string>{"c.json", "later.json"}));

  // A loop is an error and writes nothing.
  fs::create_symlink("loop-b", d.file("loop-a"));
  fs::create_symlink("loop-a", d.file("loop-b"));
  // loop-a and loop-b point at each other, so following them never reaches a file. The number of
  // steps has to be bounded for the call to return at all.
  Error err = config::writeFileAtomic(d.file("loop-a"), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + d.file("loop-a") + ": too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(d.file("loop-a")));
}

TEST(ConfigFile, FailedWriteLeavesTheOldFileIntact) {
  TempDir d;
  std::string path = d.file("c.json");
  config::Config old;
  old.UID = 5;
  old.Secret = "old-secret";
  ASSERT_FALSE(writeConfigFile(path, old));
  // Kept as raw text so that the comparison after the failed write is byte for byte.
  const std::string before = read_file_text(path);

  // A file-size limit makes the write fail part-way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored above because its default action ends the process. With it ignored, a write
  // over the limit returns an error that the code can handle.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tiny = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards without privileges.
  tiny.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  config::Config next = old;
  // 4096 characters go far beyond the 64 bytes allowed, so the write cannot complete.
  next.Secret = std::string(4096, 'x');
  // The limit is lifted right after this call and before any assertion, since a failing ASSERT
  // returns from the test and would leave the limit on for the whole process.
  Error err = writeConfigFile(path, next);
  ::setrlimit(RLIMIT_FSIZE, &saved);

  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("write " + path), std::string::npos) << err.text();
  EXPECT_EQ(read_file_text(path), before);
  auto again = decodeConfig(read_file_text(path), config::Config());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Secret, "old-secret");
  EXPECT_EQ(filesIn(d.path()), std::vector<std::string>{"c.json"});  // no temporary file left
}

TEST(ConfigFile, WriteIntoMissingFolderFails) {
  TempDir d;
  // True means an error: the write does not create missing parent folders.
  EXPECT_TRUE(writeConfigFile(d.file("nope/c.json"), config::Config()));
  EXPECT_FALSE(fs::exists(d.file("nope")));
}

// ---- paths ------------------------------------------------------------------------------------

TEST(ConfigPaths, MovesTheOldFolderOnlyWhenTheNewOneIsMissing) {
  TempDir d;
  ScopedEnv xdg("XDG_CONFIG_HOME", d.path().c_str());
  fs::create_directories(d.file("VarkelVPN"));
  // Both names are old here, the folder's and the file's, so a single call has to carry out two
  // renames.
  writeAll(d.file("VarkelVPN/halvex-client.json"), R"({"uid": 3})");

  // This call does more than build a string: it moves the old folder and file to their new names
  // before it returns the path.
  std::string path = config::defaultCfgPath();
  EXPECT_EQ(path, d.path() + "/Varkel/varkel-client.json");
  EXPECT_FALSE(fs::exists(d.file("VarkelVPN")));
  // The folder moved first, then the old file name inside it.
  EXPECT_EQ(read_file_text(path), R"({"uid": 3})");
  EXPECT_FALSE(fs::exists(d.file("Varkel/halvex-client.json")));
}

TEST(ConfigPaths, LeavesBothAloneWhenBothExist) {
  TempDir d;
  ScopedEnv xdg("XDG_CONFIG_HOME", d.path().c_str());
  fs::create_directories(d.file("VarkelVPN"));
  fs::create_directories(d.file("Varkel"));
  writeAll(d.file("VarkelVPN/varkel-client.json"), "old folder");
  writeAll(d.file("Varkel/varkel-client.json"), "new file");
  // Sets up both conflicts at once: the old folder next to the new one, and the old file name next
  // to the new one inside it. Neither may overwrite what is already there.
  writeAll(d.file("Varkel/halvex-client.json"), "old name");

  EXPECT_EQ(config::defaultCfgPath(), d.path() + "/Varkel/varkel-client.json");
  EXPECT_EQ(read_file_text(d.file("VarkelVPN/varkel-client.json")), "old folder");
  EXPECT_EQ(read_file_text(d.file("Varkel/varkel-client.json")), "new file");
  EXPECT_EQ(read_file_text(d.file("Varkel/halvex-client.json")), "old name");
}

TEST(ConfigPaths, FallsBackToTheCurrentDirectory) {
  {
    // A relative value is not accepted as a base folder, and the result is the current directory.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(config::configDir(), ".");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    // With neither variable set there is no base to build on, so the default file lands in the
    // current directory.
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(config::configDir(), ".");
    EXPECT_EQ(config::defaultCfgPath(), "./varkel-client.json");
  }
  {
    TempDir d;
    writeAll(d.file("plainfile"), "x");  // the folder cannot be created below a file
    std::string below = d.file("plainfile");
    // The variable names a plain file, so creating a folder below it fails. That failure leads to
    // the same fallback and is not reported to the caller.
    ScopedEnv xdg("XDG_CONFIG_HOME", below.c_str());
    EXPECT_EQ(config::configDir(), ".");
  }
  // /a/b need not exist, as the folder is taken from the path text. A bare file name gives "." and
  // a file in the root gives "/", never an empty string.
  EXPECT_EQ(config::stateDirOf("/a/b/c.json"), "/a/b");
  EXPECT_EQ(config::stateDirOf("c.json"), ".");
  EXPECT_EQ(config::stateDirOf("/c.json"), "/");
}

// ---- identity ---------------------------------------------------------------------------------

TEST(Identity, DeviceIDAndName) {
  std::string a = config::newDeviceID(), b = config::newDeviceID();
  EXPECT_TRUE(isDeviceID(a)) << a;
  EXPECT_NE(a, b);
  // An empty host name and "localhost" tell devices apart no better than nothing, so both give the
  // fixed name; any other name in this test passes through unchanged.
  EXPECT_EQ(config::deviceNameFor(""), "windows");
  EXPECT_EQ(config::deviceNameFor("localhost"), "windows");
  EXPECT_EQ(config::deviceNameFor("desk-7"), "desk-7");
  // The result depends on the machine running the test, so only its being non-empty can be
  // checked.
  EXPECT_FALSE(config::deviceName().empty());
}

TEST(Identity, APIBaseToURL) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://h.example", "https://h.example/api"},
      {" https://h.example/// ", "https://h.example/api"},
      {"https://h.example/api/", "https://h.example/api"},
      {"https://h.example/v2", "https://h.example/v2/api"},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(config::apiBaseToURL(c.in), c.want) << c.in;
}

// ---- load sequence ----------------------------------------------------------------------------

class LoadSequence : public ::testing::Test {
 protected:
  // Installs the fake store before any test body calls loadConfig. The path is only chosen here,
  // not created: each test writes the file it needs, or leaves it missing.
  void SetUp() override {
    store = std::make_shared<FakeStore>();
    installAPICacheStore(store);
    path = dir.file("varkel-client.json");
    // Nothing listens here: a registration attempt fails at once, on loopback.
    deadBroker = "http://127.0.0.1:" + std::to_string(varkel::testing::free_port());
  }
  // The store is installed for the whole process, so it is taken out again to keep later tests
  // from reaching this fixture's fake.
  void TearDown() override { config::installAPICacheStore(nullptr); }

  TempDir dir;
  // A member, so the variable is set before SetUp runs and restored after TearDown. It fixes the
  // default API address that the tests compare against.
  ScopedEnv api{"VARKEL_DEFAULT_API_URL", "http://127.0.0.1:9/api"};
  std::shared_ptr<FakeStore> store;
  std::string path;
  std::string deadBroker;
};

TEST_F(LoadSequence, CredentialsOnlyFileIsRewrittenWithEveryKeyAndADeviceID) {
  // Has credentials, so no registration is needed. The key "unknown" must be gone after the
  // rewrite.
  writeAll(path, R"({"uid": 7, "secret": "s", "unknown": 1})");
  ::chmod(path.c_str(), 0640);
  auto r = config::loadConfig(path);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->stateDir, dir.path());
  EXPECT_EQ(r->cfg.UID, 7u);
  std::string text = read_file_text(path);
  // The ten keys of a default file and then device_id, which the load has just generated.
  EXPECT_EQ(keysOf(text),
            (std::vector<std::string>{"broker_url", "uid", "secret", "socks_addr", "socks5_addr", "http_addr",
                                      "control_addr", "mode", "dns_upstream", "selected_node", "device_id"}));
  auto j = json::parse(text);
  EXPECT_TRUE(isDeviceID(j["device_id"].get<std::string>()));
  EXPECT_EQ(j["uid"], 7);
  EXPECT_EQ(modeOf(path), 0640);  // the rewrite keeps the file's mode
}

TEST_F(LoadSequence, EmptyHTTPAddrStaysOffAndStaysInTheFile) {
  writeAll(path, R"({"uid": 7, "secret": "s", "http_addr": ""})");
  auto r = config::loadConfig(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cfg.HTTPAddr, "");
  // The empty value must be written out again. If the key were dropped, the next load would fill
  // in the default and start the HTTP listener the user had switched off.
  auto j = json::parse(read_file_text(path));
  ASSERT_TRUE(j.contains("http_addr"));
  EXPECT_EQ(j["http_addr"], "");
}

TEST_F(LoadSequence, DeviceIDIsMadeOnce) {
  writeAll(path, R"({"uid": 7, "secret": "s"})");
  auto first = config::loadConfig(path);
  ASSERT_TRUE(first.ok());
  // The second load has to find the ID in the file, because the first one saved it. Otherwise the
  // device would get a new identity at every start.
  auto second = config::loadConfig(path);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(first->cfg.DeviceID.empty());
  EXPECT_EQ(first->cfg.DeviceID, second->cfg.DeviceID);
  EXPECT_EQ(json::parse(read_file_text(path))["device_id"], first->cfg.DeviceID);
}

// A file already in the normalised form is not written again (the write replaces the file by a
// rename, so a rewrite would show as a new inode); one that differs is.
TEST_F(LoadSequence, NormalisedFileIsLeftAloneAndOthersAreRewritten) {
  // Uses EXPECT and not ASSERT because gtest's ASSERT macros return without a value, which does
  // not compile in a lambda that returns one.
  auto inodeOf = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  };
  writeAll(path, R"({"uid": 7, "secret": "s"})");
  // The first load brings the file into the normalised form and adds the device ID; only the
  // second load below has nothing to change.
  ASSERT_TRUE(config::loadConfig(path).ok());
  std::string normalised = read_file_text(path);
  ino_t before = inodeOf(path);
  ASSERT_TRUE(config::loadConfig(path).ok());
  EXPECT_EQ(inodeOf(path), before);
  EXPECT_EQ(read_file_text(path), normalised);

  // The same keys with other spacing still differ from what the encoder writes.
  auto j = json::parse(normalised);
  // dump() gives one compact line, and the plain json type sorts the keys, so the text differs
  // from the encoder's while the values are the same.
  writeAll(path, j.dump());
  // Read again after writeAll, so that only a write made by loadConfig can change the number.
  before = inodeOf(path);
  ASSERT_TRUE(config::loadConfig(path).ok());
  // The temporary file and the old one exist side by side until the rename, so they cannot share
  // an inode number.
  EXPECT_NE(inodeOf(path), before);
  // The same text as before, device ID included: rewriting changes the form and not the values.
  EXPECT_EQ(read_file_text(path), normalised);
}

TEST_F(LoadSequence, LegacyTokenMovesIntoTheCacheAndLeavesTheFile) {
  writeAll(path, R"({"uid": 7, "secret": "s", "api_token": "legacy-tok", "api_email": "a@b.c", "api_url": ""})");
  auto r = config::loadConfig(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cfg.APIToken, "legacy-tok");
  EXPECT_EQ(r->cfg.APIEmail, "a@b.c");
  // Comes from the variable set by the fixture. The empty api_url in the file does not erase it.
  EXPECT_EQ(r->cfg.APIURL, "http://127.0.0.1:9/api");  // empty legacy values change nothing
  // The token has to reach the store, because the rewrite removes it from the file and the next
  // load could not find it anywhere else.
  ASSERT_EQ(store->saves, 1);
  EXPECT_EQ(store->saved.APIToken, "legacy-tok");
  std::string text = read_file_text(path);
  EXPECT_EQ(text.find("api_token"), std::string::npos) << text;
  EXPECT_EQ(text.find("api_email"), std::string::npos) << text;
}

TEST_F(LoadSequence, CacheWinsOverLegacyKeys) {
  store->record = config::APICacheRecord{" http://127.0.0.1:8/ ", "cache-tok", ""};
  writeAll(path, R"({"uid": 7, "secret": "s", "api_token": "legacy-tok", "api_email": "old@b.c"})");
  auto r = config::loadConfig(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cfg.APIToken, "cache-tok");
  EXPECT_EQ(r->cfg.APIEmail, "old@b.c");  // the cache has no e-mail: the legacy one stays
  EXPECT_EQ(r->cfg.APIURL, "http://127.0.0.1:8/api");
  // Saved once although the cache already held a record, because the file still carried old keys.
  // The e-mail taken from them would otherwise be lost with the rewrite.
  EXPECT_EQ(store->saves, 1);
  EXPECT_EQ(read_file_text(path).find("legacy-tok"), std::string::npos);
}

TEST_F(LoadSequence, NoLegacyKeysNoCacheWrite) {
  writeAll(path, R"({"uid": 7, "secret": "s"})");
  ASSERT_TRUE(config::loadConfig(path).ok());
  // The save is tied to old keys being present in the file, so an ordinary start does not touch
  // the cache.
  EXPECT_EQ(store->saves, 0);
}

TEST_F(LoadSequence, MalformedFileFailsAndStaysUntouched) {
  // Cut off after the colon, as a half-written file would be. Loading must not replace it with
  // defaults, or the uid still readable in it would be lost.
  const std::string bad = R"({"uid": 7, "secret": )";
  writeAll(path, bad);
  auto r = config::loadConfig(path);
  ASSERT_FALSE(r.ok());
  // The decoder's reason follows on a line of its own.
  const std::string head = "bad config " + path + "\n";
  EXPECT_EQ(r.error().text().substr(0, head.size()), head);
  EXPECT_NE(r.error().text().find("line 1, column "), std::string::npos) << r.error().text();
  EXPECT_EQ(read_file_text(path), bad);
  // Valid JSON this time, but of the wrong type. The same first line is expected, and the reason
  // has to name the key.
  writeAll(path, R"({"uid": "seven"})");
  auto typed = config::loadConfig(path);
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().text().substr(0, head.size()), head);
  EXPECT_NE(typed.error().text().find("uid"), std::string::npos) << typed.error().text();
}

TEST_F(LoadSequence, AFolderIsNotAFile) {
  // Does nothing when the path is missing, which is the case after SetUp; it only makes sure that
  // the folder can be created.
  fs::remove(path);
  fs::create_directory(path);
  auto r = config::loadConfig(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "config " + path + " is a directory, not a file");
  EXPECT_TRUE(fs::is_empty(path));
}

TEST_F(LoadSequence, UnreachableBrokerLeavesNoCredentials) {
  // Without uid and secret the load tries to register with the broker. Nothing listens at that
  // port, so the attempt fails.
  writeAll(path, R"({"broker_url": ")" + deadBroker + R"("})");
  auto r = config::loadConfig(path);
  // A failed registration is not a failed load: the configuration comes back with uid 0 and an
  // empty secret.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cfg.UID, 0u);
  EXPECT_EQ(r->cfg.Secret, "");
  // The file is still normalised and given a device ID, and it keeps the broker address, so a
  // later start can try again there.
  auto j = json::parse(read_file_text(path));
  EXPECT_EQ(j["uid"], 0);
  EXPECT_EQ(j["broker_url"], deadBroker);
  EXPECT_TRUE(j.contains("device_id"));
}

TEST_F(LoadSequence, MissingFileStartsWithDefaults) {
  // The defaults name the broker at 127.0.0.1:2078; only meaningful when nothing serves there.
  if (varkel::testing::wait_for_port(2078, std::chrono::milliseconds(0))) GTEST_SKIP() << "a broker runs on 2078";
  auto r = config::loadConfig(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cfg.UID, 0u);
  std::string text = read_file_text(path);
  auto keys = keysOf(text);
  // The ten default keys and device_id: a missing file is created by the load.
  EXPECT_EQ(keys.size(), 11u) << text;
  EXPECT_EQ(keys.back(), "device_id");
}

// ---- command line -----------------------------------------------------------------------------

TEST(ClientFlags, ParsesLikeGoFlags) {
  // exit is -1 when the program should go on. Otherwise it is the process exit status, 0 for help
  // and 2 for a usage error, and only then is messageStart compared.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    bool generate;
    int exit;
    std::string messageStart;
  } cases[] = {
      {{}, "", false, -1, ""},
      {{"-c", "a.json"}, "a.json", false, -1, ""},
      {{"-c=a.json"}, "a.json", false, -1, ""},
      {{"--c", "a.json"}, "a.json", false, -1, ""},
      {{"--c=a=b"}, "a=b", false, -1, ""},
      {{"-c", "a", "-c", "b"}, "b", false, -1, ""},
      {{"-generate-config"}, "", true, -1, ""},
      {{"-generate-config=false"}, "", false, -1, ""},
      {{"-generate-config", "false"}, "", true, -1, ""},    // a bool flag takes no separate value
      {{"-c", "a", "rest", "-bogus"}, "a", false, -1, ""},  // parsing stops at the first non-flag
      {{"--", "-bogus"}, "", false, -1, ""},
      {{"-"}, "", false, -1, ""},
      {{"-x"}, "", false, 2, "flag provided but not defined: -x\nUsage of prog:\n"},
      {{"-c"}, "", false, 2, "flag needs an argument: -c\nUsage of prog:\n"},
      {{"-generate-config=maybe"}, "", false, 2, "invalid boolean value \"maybe\" for -generate-config: parse error\n"},
      {{"---c"}, "", false, 2, "bad flag syntax: ---c\n"},
      {{"-=x"}, "", false, 2, "bad flag syntax: -=x\n"},
      {{"-help"}, "", false, 0, "Usage of prog:\n  -c string\n"},
  };
  // Some rows worth knowing: "--c=a=b" is split at the first equals sign, so the value is "a=b"; a
  // repeated flag keeps its last value; a lone "-" counts as a non-flag and ends parsing without
  // an error.
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    auto f = config::parseClientFlags("prog", c.args);
    EXPECT_EQ(f.exitStatus, c.exit) << shown;
    // path and generate are checked only when parsing succeeded; after an error or help the caller
    // has a message and a status to act on instead.
    if (c.exit < 0) {
      EXPECT_EQ(f.configPath, c.path) << shown;
      EXPECT_EQ(f.generate, c.generate) << shown;
    } else {
      // Only the start is compared, so the flag descriptions further down in the usage text can
      // change without breaking the table.
      EXPECT_EQ(f.message.rfind(c.messageStart, 0), 0u) << shown << "\n" << f.message;
    }
  }
  EXPECT_NE(config::clientUsage("prog").find("write a default (empty) config file and exit"), std::string::npos);
}
