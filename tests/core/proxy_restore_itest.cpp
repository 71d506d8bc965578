// varkel-client and the user's own proxy settings: a connected client ended by SIGTERM, SIGINT or
// SIGHUP gives back the user's GNOME and KDE settings and exits with status 0 within 3 seconds;
// after SIGKILL the next start removes the stale setting.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/json.h"
#include "tests/core/lab_fixture.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

// Other groups around the user's own proxy: every byte of it must come back.
const std::string kKioslaverc =
    "[General]\nFoo=bar\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp.example 3128\n"
    "NoProxyFor=corp.example\n\n[Cache]\nMaxCacheSize=5120\n";

class UserProxy : public LabTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/curl", "/usr/bin/gsettings"}) {
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startBridge({}));
    ASSERT_NO_FATAL_FAILURE(configureClient());
    if (gsettings({"list-keys", "org.gnome.system.proxy"}).find("mode") == std::string::npos) {
      GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
    }
    // A Plasma session as far as the client can tell, with a session bus that leads nowhere.
    env["XDG_CURRENT_DESKTOP"] = "KDE";
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home.file("no-bus");
  }

  std::string gsettings(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p = Process::start(argv, env);
    p.wait();
    std::string out = p.output();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string value(const std::string& schema, const std::string& key) { return gsettings({"get", schema, key}); }

  void setUserProxy() {
    gsettings({"reset-recursively", "org.gnome.system.proxy"});
    gsettings({"set", "org.gnome.system.proxy", "mode", "manual"});
    gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['corp.example']"});
    for (const char* p : {"http", "https"}) {
      gsettings({"set", std::string("org.gnome.system.proxy.") + p, "host", "proxy.corp.example"});
      gsettings({"set", std::string("org.gnome.system.proxy.") + p, "port", "3128"});
    }
    std::ofstream(kioslaverc(), std::ios::binary) << kKioslaverc;
  }
  void expectUserProxy() {
    EXPECT_EQ(value("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(value("org.gnome.system.proxy", "ignore-hosts"), "['corp.example']");
    EXPECT_EQ(value("org.gnome.system.proxy.http", "host"), "'proxy.corp.example'");
    EXPECT_EQ(value("org.gnome.system.proxy.http", "port"), "3128");
    EXPECT_EQ(value("org.gnome.system.proxy.https", "port"), "3128");
    EXPECT_EQ(read_file_text(kioslaverc()), kKioslaverc);
  }
  void expectOurProxy() {
    EXPECT_EQ(value("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(value("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(value("org.gnome.system.proxy.http", "port"), std::to_string(httpPort));
    EXPECT_EQ(value("org.gnome.system.proxy.socks", "port"), std::to_string(socksPort));
    EXPECT_NE(read_file_text(kioslaverc()).find("\nhttpProxy=http://127.0.0.1 " + std::to_string(httpPort) + "\n"),
              std::string::npos)
        << read_file_text(kioslaverc());
  }

  // Through the broker path: no account, no direct node.
  void connect() {
    ASSERT_EQ(post("/v1/select_node", "{}")["ok"], true);
    ASSERT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << client.output();
  }

  std::string kioslaverc() const { return home.file("kioslaverc"); }
  std::string recordPath() const { return home.file("Varkel/system-proxy.json"); }
};

class SignalQuit : public UserProxy, public ::testing::WithParamInterface<int> {};

TEST_P(SignalQuit, GivesBackTheUsersProxyAndExitsZeroWithinThreeSeconds) {
  const int sig = GetParam();
  setUserProxy();
  ASSERT_NO_FATAL_FAILURE(launchClient());
  ASSERT_NO_FATAL_FAILURE(connect());
  expectOurProxy();
  struct stat st {};
  ASSERT_EQ(::stat(recordPath().c_str(), &st), 0) << client.output();
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(client.pid(), sig), 0);
  int status = client.wait(3s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(status, 0) << client.output();
  EXPECT_LT(took, 3s);
  std::printf("signal %d: exited after %lld ms\n", sig,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  expectUserProxy();
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
  EXPECT_NE(client.output().find(std::string("received ") + name + "; quitting"), std::string::npos) << client.output();
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, SignalQuit, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == SIGTERM ? "SIGTERM" : i.param == SIGINT ? "SIGINT" : "SIGHUP");
                         });

TEST_F(UserProxy, ASignalDuringAStalledConnectStillEndsWithinThreeSeconds) {
  setUserProxy();
  ASSERT_NO_FATAL_FAILURE(launchClient());
  ASSERT_NO_FATAL_FAILURE(connect());
  expectOurProxy();
  // A broker that no longer answers: a second connect holds the connection lock while it waits
  // for the session, and quit's path waits behind it.
  ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
  Process pending = Process::start({"/usr/bin/curl", "-s", "-m", "20", "-X", "POST", control("/v1/connect")});
  std::this_thread::sleep_for(500ms);

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
  int status = client.wait(3s);
  auto took = std::chrono::steady_clock::now() - t0;
  ::kill(broker.pid(), SIGCONT);
  EXPECT_EQ(status, 0) << client.output();
  EXPECT_LT(took, 3s);
  EXPECT_NE(client.output().find("quit: not done after 2500ms; putting the system proxy back and exiting"),
            std::string::npos)
      << client.output();
  expectUserProxy();
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
}

TEST_F(UserProxy, AKilledClientsSettingIsRemovedByTheNextStart) {
  struct Case {
    const char* name;
    bool keepRecord;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"its record kept: the user's settings come back", true,
       "system proxy: removed a stale setting from an earlier run; the previous settings are back"},
      {"no record (an older run): switched off", false,
       "system proxy: removed a stale setting from an earlier run; the proxy is switched off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setUserProxy();
    ASSERT_NO_FATAL_FAILURE(launchClient());
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(client.stop(SIGKILL), 128 + SIGKILL);
    expectOurProxy();
    if (!c.keepRecord) std::filesystem::remove(recordPath());

    ASSERT_NO_FATAL_FAILURE(launchClient());
    EXPECT_TRUE(wait_until([&] { return client.output().find(c.logged) != std::string::npos; })) << client.output();
    if (c.keepRecord) {
      expectUserProxy();
    } else {
      EXPECT_EQ(value("org.gnome.system.proxy", "mode"), "'none'");
      EXPECT_NE(read_file_text(kioslaverc()).find("\nProxyType=0\n"), std::string::npos)
          << read_file_text(kioslaverc());
    }
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
    EXPECT_EQ(status()["connected"]["connected"], false);
    EXPECT_EQ(post("/v1/quit")["ok"], true);
    EXPECT_EQ(client.wait(10s), 0) << client.output();
  }
}

TEST_F(UserProxy, DisconnectAndQuitGiveBackTheUsersProxyAndAQuitUnconnectedTouchesNothing) {
  setUserProxy();
  ASSERT_NO_FATAL_FAILURE(launchClient());
  ASSERT_NO_FATAL_FAILURE(connect());
  expectOurProxy();
  EXPECT_EQ(post("/v1/disconnect")["ok"], true);
  expectUserProxy();
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  ASSERT_NO_FATAL_FAILURE(connect());
  expectOurProxy();
  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
  expectUserProxy();

  // Never connected: the user's settings stay exactly as they are.
  ASSERT_NO_FATAL_FAILURE(launchClient());
  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
  expectUserProxy();
}

}  // namespace
