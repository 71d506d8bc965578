// The system proxy: our addresses written to GNOME's settings (and KDE's kioslaverc on Plasma),
// the user's own values recorded first and given back exactly, settings the user changed in the
// meantime left alone, and KIO told over the session bus.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "platform/system.h"
#include "tests/platform/proxy_settings.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::platform;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

const std::string kSocks = "127.0.0.1:9909";
const std::string kHttp = "127.0.0.1:9910";

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = useTestDesktopSettings();
    if (!gnomeProxySchemaInstalled()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
    resetProxySettings();
    std::filesystem::remove(kioslaverc());
  }

  std::string kioslaverc() const { return home + "/kioslaverc"; }
  std::optional<std::string> kioFile() const {
    if (!std::filesystem::exists(kioslaverc())) return std::nullopt;
    return read_file_text(kioslaverc());
  }
  void writeKioFile(const std::optional<std::string>& text) const {
    std::filesystem::remove(kioslaverc());
    if (text) std::ofstream(kioslaverc(), std::ios::binary) << *text;
  }

  std::string record() {
    auto r = recordSystemProxy(kSocks, kHttp, "");
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : "";
  }
  void connect() { ASSERT_FALSE(setSystemProxy(kSocks, kHttp)); }
  bool restore(const std::string& rec) {
    auto r = restoreSystemProxy(rec);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() && *r;
  }

  void expectOurGnomeSettings() {
    EXPECT_EQ(proxyValue("", "mode"), "'manual'");
    EXPECT_EQ(proxyValue("http", "host"), "'127.0.0.1'");
    EXPECT_EQ(proxyValue("http", "port"), "9910");
    EXPECT_EQ(proxyValue("https", "host"), "'127.0.0.1'");
    EXPECT_EQ(proxyValue("https", "port"), "9910");
    EXPECT_EQ(proxyValue("socks", "host"), "'127.0.0.1'");
    EXPECT_EQ(proxyValue("socks", "port"), "9909");
  }

  std::string home;
};

TEST_F(SystemProxyTest, OursReplaceTheUsersSettingsWhichComeBackExactly) {
  struct Case {
    const char* name;
    std::function<void()> arrange, check;
  };
  const std::vector<Case> cases = {
      {"nothing set: every key back to its default", [] {},
       [] {
         const std::pair<const char*, const char*> keys[] = {{"", "mode"},      {"", "ignore-hosts"}, {"http", "host"},
                                                             {"http", "port"},  {"https", "host"},    {"https", "port"},
                                                             {"socks", "host"}, {"socks", "port"}};
         for (const auto& [child, key] : keys) {
           EXPECT_EQ(proxyUserValue(child, key), std::nullopt) << child << "." << key;
         }
       }},
      {"a company proxy with its own exceptions", [] { setUserCompanyProxy(); }, [] { expectUserCompanyProxy(); }},
      {"an automatic configuration script",
       [] {
         setProxyValue("", "mode", "'auto'");
         setProxyValue("", "autoconfig-url", "'http://wpad.corp.example/wpad.dat'");
       },
       [] {
         EXPECT_EQ(proxyValue("", "mode"), "'auto'");
         EXPECT_EQ(proxyValue("", "autoconfig-url"), "'http://wpad.corp.example/wpad.dat'");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetProxySettings();
    c.arrange();
    std::string rec = record();
    connect();
    expectOurGnomeSettings();
    std::string ignore = proxyValue("", "ignore-hosts");
    EXPECT_NE(ignore.find("'127.0.0.0/8'"), std::string::npos) << ignore;
    EXPECT_NE(ignore.find("'172.31.0.0/16'"), std::string::npos) << ignore;
    EXPECT_NE(ignore.find("'192.168.0.0/16'"), std::string::npos) << ignore;
    EXPECT_EQ(ignore.find("local>"), std::string::npos) << ignore;
    EXPECT_TRUE(systemProxyNames(kSocks, kHttp));
    EXPECT_FALSE(systemProxyNames("127.0.0.1:1", kHttp));
    EXPECT_FALSE(systemProxyNames(kSocks, "127.0.0.1:2"));

    EXPECT_TRUE(restore(rec));
    c.check();
    EXPECT_FALSE(systemProxyNames(kSocks, kHttp));
  }

  // Without an HTTP address only SOCKS is proxied, and that is what "names ours" compares.
  ASSERT_FALSE(setSystemProxy(kSocks, ""));
  EXPECT_EQ(proxyValue("http", "host"), "''");
  EXPECT_EQ(proxyValue("http", "port"), "0");
  EXPECT_EQ(proxyValue("socks", "port"), "9909");
  EXPECT_TRUE(systemProxyNames(kSocks, ""));
  EXPECT_FALSE(systemProxyNames(kSocks, kHttp));
}

TEST_F(SystemProxyTest, ALaterRecordKeepsTheUsersValuesNotOurs) {
  setUserCompanyProxy();
  std::string first = record();
  connect();
  // Connecting again (or switching back to smart mode) records once more while ours are in place.
  auto again = recordSystemProxy(kSocks, kHttp, first);
  ASSERT_TRUE(again.ok());
  connect();
  // Even for new addresses: what is in place is still ours.
  auto moved = recordSystemProxy("127.0.0.1:7000", "127.0.0.1:7001", *again);
  ASSERT_TRUE(moved.ok());
  ASSERT_FALSE(setSystemProxy("127.0.0.1:7000", "127.0.0.1:7001"));
  EXPECT_EQ(proxyValue("http", "port"), "7001");
  EXPECT_TRUE(restore(*moved));
  expectUserCompanyProxy();

  // A damaged earlier record is no record: the settings in place are taken.
  resetProxySettings();
  setUserCompanyProxy();
  auto fresh = recordSystemProxy(kSocks, kHttp, "{not json");
  ASSERT_TRUE(fresh.ok());
  connect();
  EXPECT_TRUE(restore(*fresh));
  expectUserCompanyProxy();
}

TEST_F(SystemProxyTest, SettingsAlreadyNamingOursAreRecordedAsSwitchedOff) {
  // A run that kept no record left ours in place; restoring must not point at dead ports again.
  connect();
  std::string rec = record();
  connect();
  EXPECT_TRUE(restore(rec));
  EXPECT_EQ(proxyValue("", "mode"), "'none'");
  EXPECT_FALSE(systemProxyNames(kSocks, kHttp));
}

TEST_F(SystemProxyTest, SettingsTheUserChangedMeanwhileStayTheirs) {
  setUserCompanyProxy();
  std::string rec = record();
  connect();
  setProxyValue("http", "host", "'hotel.example'");
  setProxyValue("http", "port", "8080");
  EXPECT_FALSE(restore(rec));
  EXPECT_EQ(proxyValue("", "mode"), "'manual'");
  EXPECT_EQ(proxyValue("http", "host"), "'hotel.example'");
  EXPECT_EQ(proxyValue("http", "port"), "8080");
  EXPECT_FALSE(clearSystemProxy(kSocks, kHttp));
  EXPECT_EQ(proxyValue("", "mode"), "'manual'");
}

TEST_F(SystemProxyTest, ClearSwitchesOffOnlySettingsNamingTheGivenAddresses) {
  connect();
  EXPECT_FALSE(clearSystemProxy("127.0.0.1:1", "127.0.0.1:2"));
  EXPECT_EQ(proxyValue("", "mode"), "'manual'");
  EXPECT_FALSE(clearSystemProxy(kSocks, kHttp));
  EXPECT_EQ(proxyValue("", "mode"), "'none'");
  EXPECT_EQ(proxyValue("socks", "port"), "9909");
}

TEST_F(SystemProxyTest, ATextThatIsNotARecordIsAnErrorAndChangesNothing) {
  connect();
  for (const char* bad : {"", "not json", "[1]", "\"text\""}) {
    auto r = restoreSystemProxy(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  expectOurGnomeSettings();
}

// The lines of a kioslaverc that are not entries of ours.
std::vector<std::string> othersLines(const std::string& text) {
  static const std::regex ours(
      R"(^\s*(ProxyType|httpProxy|httpsProxy|socksProxy|NoProxyFor|ReversedException)(\[[^\]]*\])?\s*=.*)");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, ours)) out.push_back(line);
  }
  return out;
}

int countLines(const std::string& text, const std::string& prefix) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST_F(SystemProxyTest, KdeKioslavercRoundTripKeepsEveryOtherByte) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool hasGroup;
  };
  const std::vector<Case> cases = {
      {"the user's own proxy among other groups",
       "[General]\nFoo=bar\n\n# the user's proxy\n[Proxy Settings]\nProxy config::Config "
       "Script=http://wpad.corp.example/"
       "wpad.dat\nProxyType=4\nhttpProxy[$e]=http://proxy.corp.example 3128\nNoProxyFor=corp.example\n"
       "ReversedException=true\nhttpProxy = http://second.example 1\n\n[Cache]\nMaxCacheSize=5120\n",
       true},
      {"no proxy group, last line without a line break", "[General]\nFoo=bar", false},
      {"no proxy group, a blank line last", "[General]\nFoo=bar\n\n", false},
      {"the proxy group last, without a line break", "[Other]\nx=1\n\n[Proxy Settings]\nProxyType=0", true},
      {"an empty file", "", false},
      {"no file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetProxySettings();
    writeKioFile(c.before);
    std::string rec = record();
    connect();
    auto during = kioFile();
    ASSERT_TRUE(during.has_value());
    for (const char* line : {"ProxyType=1\n", "httpProxy=http://127.0.0.1 9910\n", "httpsProxy=http://127.0.0.1 9910\n",
                             "socksProxy=socks://127.0.0.1 9909\n", "ReversedException=false\n"}) {
      EXPECT_NE(("\n" + *during + "\n").find("\n" + std::string(line)), std::string::npos) << line << *during;
    }
    EXPECT_EQ(countLines(*during, "httpProxy"), countLines(*during, "httpProxy=http://127.0.0.1 9910")) << *during;
    EXPECT_EQ(countLines(*during, "[Proxy Settings]"), 1) << *during;
    auto noProxy = during->find("\nNoProxyFor=localhost,127.0.0.0/8,10.0.0.0/8,");
    EXPECT_NE(noProxy, std::string::npos) << *during;
    EXPECT_NE(during->find("192.168.0.0/16", noProxy), std::string::npos) << *during;
    // Every line that is not ours is still there, in its order.
    auto others = othersLines(*during);
    auto want = othersLines(c.before.value_or(""));
    if (c.hasGroup) {
      EXPECT_EQ(others, want);
    } else {
      ASSERT_GE(others.size(), want.size());
      EXPECT_EQ(std::vector<std::string>(others.begin(), others.begin() + static_cast<long>(want.size())), want);
    }

    // The GNOME side given back by hand: the KDE file alone still names ours.
    resetProxySettings();
    EXPECT_TRUE(systemProxyNames(kSocks, kHttp));
    EXPECT_TRUE(restore(rec));
    EXPECT_EQ(kioFile(), c.before);
    EXPECT_FALSE(systemProxyNames(kSocks, kHttp));
  }
}

TEST_F(SystemProxyTest, KdeSettingsTheUserChangedMeanwhileStayAndOtherDesktopsAreLeftAlone) {
  const std::string mine = "[Proxy Settings]\nProxyType=0\n";
  {
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
    writeKioFile(mine);
    std::string rec = record();
    connect();
    const std::string changed = "[Proxy Settings]\nProxyType=1\nhttpProxy=http://hotel.example 8080\n";
    writeKioFile(changed);
    resetProxySettings();
    EXPECT_FALSE(restore(rec));
    EXPECT_EQ(kioFile(), changed);
  }
  struct Case {
    const char* desktop;
    bool kde;
  };
  for (const auto& c : std::vector<Case>{
           {"GNOME", false}, {"ubuntu:GNOME", false}, {"XFCE", false}, {nullptr, false}, {"X-Test:KDE", true}}) {
    SCOPED_TRACE(c.desktop != nullptr ? c.desktop : "(unset)");
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    for (const auto& before : std::vector<std::optional<std::string>>{mine, std::nullopt}) {
      writeKioFile(before);
      std::string rec = record();
      connect();
      EXPECT_EQ(kioFile() != before, c.kde);
      EXPECT_TRUE(restore(rec));
      EXPECT_EQ(kioFile(), before);
    }
  }
}

TEST_F(SystemProxyTest, AKioslavercMadeAsRootBelongsToTheFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file for another owner";
  TempDir config;
  ASSERT_EQ(::chown(config.path().c_str(), 65534, 65534), 0);
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  std::string rec = record();
  connect();
  struct stat st {};
  ASSERT_EQ(::stat((config.path() + "/kioslaverc").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(restore(rec));
  EXPECT_FALSE(std::filesystem::exists(config.path() + "/kioslaverc"));
}

struct SignalCount {
  int n = 0;
  std::string lastArg;
};

void onKioSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* member,
                 GVariant* params, gpointer data) {
  auto* count = static_cast<SignalCount*>(data);
  if (std::string(path) != "/KIO/Scheduler" || std::string(iface) != "org.kde.KIO.Scheduler" ||
      std::string(member) != "reparseSlaveConfiguration" || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
    return;
  }
  const gchar* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  count->lastArg = arg;
  count->n++;
}

bool waitForSignals(SignalCount& count, int want) {
  return wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        return count.n >= want;
      },
      5s);
}

TEST_F(SystemProxyTest, KdeProgramsAreToldOverTheSessionBusToReadTheSettingsAgain) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  Process bus = Process::start(
      {"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--print-address=1"});
  std::string address;
  ASSERT_TRUE(wait_until([&] {
    std::string out = bus.output();
    auto at = out.find("unix:");
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    address = out.substr(at, out.find('\n', at) - at);
    return true;
  })) << bus.output();
  ScopedEnv busEnv("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");

  GError* err = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  ASSERT_NE(c, nullptr) << (err != nullptr ? err->message : "");
  SignalCount count;
  guint sub = g_dbus_connection_signal_subscribe(c, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
                                                 "/KIO/Scheduler", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onKioSignal,
                                                 &count, nullptr);
  // A round trip to the bus: the match rule is in force once it answers.
  GVariant* id = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                             "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);

  std::string rec = record();
  connect();
  EXPECT_TRUE(waitForSignals(count, 1));
  EXPECT_EQ(count.lastArg, "");
  EXPECT_TRUE(restore(rec));
  EXPECT_TRUE(waitForSignals(count, 2));
  EXPECT_EQ(count.n, 2);

  g_dbus_connection_signal_unsubscribe(c, sub);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

}  // namespace
