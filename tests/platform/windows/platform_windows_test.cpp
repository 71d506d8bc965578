// The Windows platform side under a real Win32 (Wine in CI): argument quoting read back by the
// system's own parser, hidden commands with status, output and time-out, the Internet Settings
// values and their record, the user's data protection, and the folders.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/base/win_text.h"
#include "platform/data_protection.h"
#include "platform/host_info.h"
#include "platform/system.h"
#include "platform/tun.h"
#include "platform/windows/win_process.h"
#include "platform/windows/win_registry.h"

namespace varkel::platform {
namespace {

using base::win::narrow;
using base::win::widen;

// What CommandLineToArgvW reads back from a command line (the program's name first).
std::vector<std::string> parsed(const std::string& line) {
  int n = 0;
  LPWSTR* args = ::CommandLineToArgvW(widen(line).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(args[i]));
  ::LocalFree(args);
  return out;
}

TEST(WindowsQuoting, EveryArgumentComesBackAsItWas) {
  const std::vector<std::string> cases = {
      "plain",
      "",
      "two words",
      "tab\there",
      "a\"quote",
      "\"",
      "trailing\\",
      "trailing space\\",
      "back\\\\slashes\\\\\"before",
      "C:\\Program Files\\Varkel\\varkel-client.exe",
      "name=Varkel Adapter",
      "url.dll,FileProtocolHandler",
      "http://127.0.0.1:9976/?a=1&b=\"2\"",
  };
  for (const auto& c : cases) {
    auto got = parsed("prog " + win::quoteArgument(c));
    ASSERT_EQ(got.size(), 2u) << c;
    EXPECT_EQ(got[1], c) << win::quoteArgument(c);
  }
  EXPECT_EQ(win::quoteArgument("plain"), "plain");
  EXPECT_EQ(win::quoteArgument("trailing space\\"), "\"trailing space\\\\\"");
  EXPECT_EQ(parsed(win::commandLine({"prog", "a b", "", "c"})), (std::vector<std::string>{"prog", "a b", "", "c"}));
}

TEST(WindowsRunCommand, StatusOutputAndTimeOut) {
  auto ok = runCommand({"cmd.exe", "/c", "echo hello& exit 3"});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->status, 3);
  EXPECT_NE(ok->output.find("hello"), std::string::npos) << ok->output;

  auto missing = runCommand({"no-such-program-varkel.exe"});
  EXPECT_FALSE(missing.ok());

  auto start = std::chrono::steady_clock::now();
  // ping waits a second between its four echoes: far longer than the time-out.
  auto slow = runCommand({"ping", "-n", "6", "127.0.0.1"}, std::chrono::milliseconds(300));
  EXPECT_FALSE(slow.ok());
  if (!slow.ok()) { EXPECT_NE(slow.error().text().find("timed out"), std::string::npos) << slow.error().text(); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

class InternetSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, win::kInternetSettingsKey, 0, nullptr, 0,
                                KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    savedEnable_ = *win::readRegDword(key_, L"ProxyEnable");
    savedServer_ = *win::readRegString(key_, L"ProxyServer");
    savedOverride_ = *win::readRegString(key_, L"ProxyOverride");
  }
  // The values of the prefix (or the user) before the case, put back after it.
  void TearDown() override {
    for (auto [name, v] : {std::pair{L"ProxyServer", savedServer_}, std::pair{L"ProxyOverride", savedOverride_}}) {
      if (v) {
        (void)win::writeRegString(key_, name, *v);
      } else {
        (void)win::deleteRegValue(key_, name);
      }
    }
    if (savedEnable_) {
      (void)win::writeRegDword(key_, L"ProxyEnable", *savedEnable_);
    } else {
      (void)win::deleteRegValue(key_, L"ProxyEnable");
    }
    ::RegCloseKey(key_);
  }
  uint32_t enable() { return win::readRegDword(key_, L"ProxyEnable")->value_or(99); }
  std::string text(const wchar_t* name) { return win::readRegString(key_, name)->value_or("<none>"); }
  HKEY key_ = nullptr;
  std::optional<uint32_t> savedEnable_;
  std::optional<std::string> savedServer_, savedOverride_;
};

TEST_F(InternetSettings, SetWritesTheValuesAndClearOnlySwitchesOff) {
  ASSERT_FALSE(setSystemProxy("127.0.0.1:9909", "127.0.0.1:9910"));
  EXPECT_EQ(enable(), 1u);
  EXPECT_EQ(text(L"ProxyServer"), "http=127.0.0.1:9910;https=127.0.0.1:9910;socks=127.0.0.1:9909");
  std::string override = text(L"ProxyOverride");
  EXPECT_TRUE(override.starts_with("localhost;127.*;10.*;172.16.*;")) << override;
  EXPECT_NE(override.find(";172.31.*;192.168.*;"), std::string::npos) << override;
  EXPECT_TRUE(override.ends_with(";<local>")) << override;
  EXPECT_EQ(std::count(override.begin(), override.end(), ';'), 30) << override;
  EXPECT_EQ(proxyBypassList().size(), 31u);
  EXPECT_TRUE(systemProxyNames("127.0.0.1:9909", "127.0.0.1:9910"));
  EXPECT_FALSE(systemProxyNames("127.0.0.1:9909", ""));

  ASSERT_FALSE(setSystemProxy("127.0.0.1:9909", ""));
  EXPECT_EQ(text(L"ProxyServer"), "socks=127.0.0.1:9909");

  ASSERT_FALSE(clearSystemProxy("127.0.0.1:9909", ""));
  EXPECT_EQ(enable(), 0u);
  EXPECT_EQ(text(L"ProxyServer"), "socks=127.0.0.1:9909") << "clear keeps the last values";
}

TEST_F(InternetSettings, RecordAndRestoreGiveTheUsersValuesBack) {
  ASSERT_FALSE(win::writeRegDword(key_, L"ProxyEnable", 1));
  ASSERT_FALSE(win::writeRegString(key_, L"ProxyServer", "corp-proxy:8080"));
  ASSERT_FALSE(win::deleteRegValue(key_, L"ProxyOverride"));

  auto rec = recordSystemProxy("127.0.0.1:9909", "127.0.0.1:9910", "");
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  ASSERT_FALSE(setSystemProxy("127.0.0.1:9909", "127.0.0.1:9910"));
  // A second record while ours is in place keeps the first one's values.
  auto again = recordSystemProxy("127.0.0.1:9909", "127.0.0.1:9910", *rec);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *rec);

  auto restored = restoreSystemProxy(*rec);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(enable(), 1u);
  EXPECT_EQ(text(L"ProxyServer"), "corp-proxy:8080");
  EXPECT_EQ(text(L"ProxyOverride"), "<none>") << "a value the user never had is removed again";

  // Settings the user changed after our connect are theirs: nothing is put back.
  ASSERT_FALSE(setSystemProxy("127.0.0.1:9909", "127.0.0.1:9910"));
  ASSERT_FALSE(win::writeRegString(key_, L"ProxyServer", "their-own:3128"));
  restored = restoreSystemProxy(*rec);
  ASSERT_TRUE(restored.ok());
  EXPECT_FALSE(*restored);
  EXPECT_EQ(text(L"ProxyServer"), "their-own:3128");

  EXPECT_FALSE(restoreSystemProxy("not json").ok());
  EXPECT_FALSE(restoreSystemProxy("{\"gnome\":{}}").ok());
}

TEST(WindowsDataProtection, RoundTripAndDamagedBlob) {
  std::vector<uint8_t> plain = {'s', 'e', 'c', 'r', 'e', 't', 0, 1, 2};
  auto blob = protectForUser(plain);
  ASSERT_TRUE(blob.ok()) << blob.error().text();
  EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.begin() + 6), blob->end())
      << "the blob holds the plain text";
  auto back = unprotectForUser(*blob);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, plain);

  // The end of the blob carries the sealed data and its check.
  for (std::size_t back : {std::size_t{1}, std::size_t{24}}) {
    std::vector<uint8_t> damaged = *blob;
    damaged[damaged.size() - back] ^= 0x5a;
    EXPECT_FALSE(unprotectForUser(damaged).ok()) << "byte " << back << " from the end";
  }
  EXPECT_FALSE(unprotectForUser(std::span(blob->data(), blob->size() - 8)).ok()) << "a cut blob";
  EXPECT_FALSE(unprotectForUser({}).ok());
}

TEST(WindowsFolders, ConfigFolderIsTheRoamingAppData) {
  auto dir = userConfigDir();
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  const char* appdata = std::getenv("APPDATA");
  ASSERT_NE(appdata, nullptr);
  EXPECT_EQ(*dir, appdata);
  EXPECT_STREQ(defaultConfigPathHint(), "%APPDATA%\\Varkel\\varkel-client.json");
  EXPECT_FALSE(hostName().empty());
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(exe->ends_with("platform_windows_test.exe")) << *exe;
}

TEST(WindowsTun, MissingDriverLibraryGivesTheAdapterError) {
  auto dev = createTunDevice();
  ASSERT_FALSE(dev.ok());
  EXPECT_TRUE(dev.error().text().starts_with("create Varkel adapter (admin rights required): load wintun.dll: "))
      << dev.error().text();
}

}  // namespace
}  // namespace varkel::platform
