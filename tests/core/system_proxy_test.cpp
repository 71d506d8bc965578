// The record of the user's proxy settings in the state directory: written (owner-only) before
// ours replace them, kept while they are in place, removed once they are back; a state directory
// that cannot hold it keeps the settings untouched; and what a start finds an earlier run left.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/connection/system_proxy.h"
#include "lib/base/log.h"
#include "tests/platform/proxy_settings.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::connection;
using namespace varkel::testing;

namespace {

const std::string kSocks = "127.0.0.1:9909";
const std::string kHttp = "127.0.0.1:9910";

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useTestDesktopSettings();
    if (!gnomeProxySchemaInstalled()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
    resetProxySettings();
    setLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      logs += std::string(l) + "\n";
    });
  }
  void TearDown() override { setLogSink(nullptr); }

 public:
  std::string recordPath() const { return connection::systemProxyRecordPath(state.path()); }
  bool recordExists() const { return std::filesystem::exists(recordPath()); }
  connection::ProxyRestore restore() {
    auto r = connection::restoreUserProxy(state.path(), kSocks, kHttp);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : connection::ProxyRestore::kNothing;
  }
  std::string log() {
    std::lock_guard lk(mu);
    return logs;
  }

  TempDir state;
  std::mutex mu;
  std::string logs;
};

TEST_F(RecordTest, TheRecordGuardsTheUsersSettingsUntilTheyAreBack) {
  setUserCompanyProxy();
  ASSERT_FALSE(connection::pointSystemProxy(state.path(), kSocks, kHttp));
  EXPECT_EQ(proxyValue("http", "port"), "9910");
  ASSERT_TRUE(recordExists());
  struct stat st {};
  ASSERT_EQ(::stat(recordPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file_text(recordPath()).find("proxy.corp.example"), std::string::npos);

  // A second write (a reconnect, a switch back to smart mode) keeps the user's values.
  const std::string first = read_file_text(recordPath());
  ASSERT_FALSE(connection::pointSystemProxy(state.path(), kSocks, kHttp));
  EXPECT_EQ(read_file_text(recordPath()), first);

  EXPECT_EQ(restore(), connection::ProxyRestore::kRestored);
  expectUserCompanyProxy();
  EXPECT_FALSE(recordExists());
  // Nothing of ours is left: a second disconnect (or a quit) changes nothing.
  EXPECT_EQ(restore(), connection::ProxyRestore::kNothing);
  expectUserCompanyProxy();
}

TEST_F(RecordTest, WithoutARecordTheSettingsAreNotTouched) {
  setUserCompanyProxy();
  const std::string missing = state.file("gone/deeper");
  Error err = connection::pointSystemProxy(missing, kSocks, kHttp);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("the user's settings were not recorded"), std::string::npos) << err.text();
  expectUserCompanyProxy();
}

TEST_F(RecordTest, WhatAStartFindsAfterAnEarlierRunDied) {
  struct Case {
    const char* name;
    std::function<void(RecordTest&)> arrange;
    connection::ProxyRestore want;
    const char* mode;  // GNOME's mode afterwards
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"ours in place with the record: the user's settings come back",
       [](RecordTest& t) { ASSERT_FALSE(connection::pointSystemProxy(t.state.path(), kSocks, kHttp)); },
       connection::ProxyRestore::kRestored, "'manual'",
       "removed a stale setting from an earlier run; the previous settings are back"},
      {"ours in place, no record (an older run): switched off",
       [](RecordTest& t) {
         ASSERT_FALSE(connection::pointSystemProxy(t.state.path(), kSocks, kHttp));
         std::filesystem::remove(t.recordPath());
       },
       connection::ProxyRestore::kSwitchedOff, "'none'",
       "removed a stale setting from an earlier run; the proxy is switched off"},
      {"ours in place, a damaged record: switched off and the record removed",
       [](RecordTest& t) {
         ASSERT_FALSE(connection::pointSystemProxy(t.state.path(), kSocks, kHttp));
         std::ofstream(t.recordPath()) << "{\"gnome\": tru";
       },
       connection::ProxyRestore::kSwitchedOff, "'none'", "is not a record of the user's settings; it is removed"},
      {"changed by the user since: theirs stay, the record goes",
       [](RecordTest& t) {
         ASSERT_FALSE(connection::pointSystemProxy(t.state.path(), kSocks, kHttp));
         setProxyValue("", "mode", "'auto'");
       },
       connection::ProxyRestore::kNothing, "'auto'", nullptr},
      {"nothing of ours", [](RecordTest&) {}, connection::ProxyRestore::kNothing, "'manual'", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetProxySettings();
    setUserCompanyProxy();
    std::filesystem::remove(recordPath());
    c.arrange(*this);
    {
      std::lock_guard lk(mu);
      logs.clear();
    }
    if (c.logged != nullptr) {
      connection::removeStaleSystemProxy(state.path(), kSocks, kHttp);
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    } else {
      EXPECT_EQ(restore(), c.want);
      EXPECT_EQ(log().find("stale"), std::string::npos) << log();
    }
    EXPECT_EQ(proxyValue("", "mode"), c.mode);
    EXPECT_FALSE(recordExists());
    if (c.want == connection::ProxyRestore::kRestored) expectUserCompanyProxy();
    if (c.want == connection::ProxyRestore::kSwitchedOff) {
      EXPECT_EQ(proxyValue("http", "port"), "9910");  // only the mode changes
    }
    // Whatever was found, nothing of ours is left for a second start.
    EXPECT_EQ(restore(), connection::ProxyRestore::kNothing);
  }
}

}  // namespace
