// /v1/desktop (the autostart entry and connect_on_start), connecting once at start, and the
// client log's place and owner.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/service/desktop.h"
#include "core/service/service.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "platform/system.h"
#include "tests/core/control_http.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::service;
using namespace std::chrono_literals;
using varkel::testing::rawRequest;
using varkel::testing::read_file_text;
using varkel::testing::roundTrip;
using varkel::testing::TempDir;

namespace {

// Nothing in these tests reaches beyond loopback.
const bool kLoopbackOnly = varkel::testing::pointOutsideHostsAtClosedPort();

// The log lines of this process while it lives.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_ += std::string(line) + "\n";
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::string text() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::string lines_;
};

// A started service whose desktop folders are the test's own (XDG_CONFIG_HOME, XDG_STATE_HOME).
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    port = varkel::testing::free_port();
    addr = "127.0.0.1:" + std::to_string(port);
    path = dir.file("varkel-client.json");
    deadBroker = "http://127.0.0.1:" + std::to_string(varkel::testing::free_port());
  }
  void TearDown() override {
    if (svc) svc->Stop();
    rt.stop();
    if (loop.joinable()) loop.join();
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
  }

  void startServing(const std::string& extra = "") {
    std::ofstream(path) << R"({"uid": 11, "secret": "s", "broker_url": ")" << deadBroker << R"(", "control_addr": ")"
                        << addr << R"(", "http_addr": "", "socks_addr": "")" << extra << "}";
    service::StartOptions o;
    o.listenRetry.window = 300ms;
    o.listenRetry.interval = 50ms;
    auto s = Start(rt, path, o);
    ASSERT_TRUE(s.ok()) << s.error().text();
    svc = std::move(*s);
    loop = std::thread([this] { rt.run(); });
  }

  std::optional<varkel::testing::RawResponse> call(const std::string& method, const std::string& body = "") {
    return roundTrip(port, rawRequest(method, "/v1/desktop", addr, {}, body));
  }
  json answer(const std::string& method, const std::string& body = "") {
    auto r = call(method, body);
    if (!r || r->status != 200) return json();
    return json::parse(r->body);
  }

  std::string entryPath() const { return dir.file("config/autostart/varkel-gui.desktop"); }

  TempDir dir;
  Runtime rt{2};
  std::thread loop;
  std::unique_ptr<Service> svc;
  uint16_t port = 0;
  std::string addr, path, deadBroker;
};

json shape(bool autostart, bool connectOnStart, const std::string& logPath) {
  return json{{"ok", true}, {"autostart", autostart}, {"connect_on_start", connectOnStart}, {"log_path", logPath}};
}

}  // namespace

TEST_F(Desktop, AutostartEntryIsWrittenValidAndRemoved) {
  startServing();
  const std::string logPath = dir.file("state/Varkel/varkel-client.log");
  EXPECT_EQ(answer("GET"), shape(false, false, logPath));

  EXPECT_EQ(answer("POST", R"({"autostart": true})"), shape(true, false, logPath));
  std::string entry = read_file_text(entryPath());
  EXPECT_NE(entry.find("\nExec=varkel-gui -hidden\n"), std::string::npos) << entry;
  struct stat st {};
  ASSERT_EQ(::stat(entryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "only its owner reads the entry";
  // No temporary file is left beside the entry.
  auto r = varkel::platform::runCommand({"ls", "-A", dir.file("config/autostart")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "varkel-gui.desktop\n");
  if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    auto v = varkel::platform::runCommand({"/usr/bin/desktop-file-validate", entryPath()});
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->status, 0) << v->output;
    EXPECT_EQ(v->output, "") << "no warnings either";
  } else {
    ADD_FAILURE() << "desktop-file-validate is missing (desktop-file-utils): the entry was not validated";
  }

  // Writing it again is fine; the GET sees what is on disk.
  EXPECT_EQ(answer("POST", R"({"autostart": true})"), shape(true, false, logPath));
  EXPECT_EQ(answer("GET"), shape(true, false, logPath));
  EXPECT_EQ(answer("POST", R"({"autostart": false})"), shape(false, false, logPath));
  EXPECT_NE(::access(entryPath().c_str(), F_OK), 0);
  // Removing what is not there is not a failure.
  EXPECT_EQ(answer("POST", R"({"autostart": false})"), shape(false, false, logPath));
}

TEST_F(Desktop, ConnectOnStartIsStoredInTheFile) {
  startServing();
  const std::string logPath = dir.file("state/Varkel/varkel-client.log");
  EXPECT_EQ(answer("POST", R"({"connect_on_start": true})"), shape(false, true, logPath));
  EXPECT_NE(read_file_text(path).find("\"connect_on_start\": true"), std::string::npos) << read_file_text(path);
  // Both at once, and an empty body changes nothing.
  EXPECT_EQ(answer("POST", R"({"connect_on_start": false, "autostart": true})"), shape(true, false, logPath));
  EXPECT_EQ(read_file_text(path).find("connect_on_start"), std::string::npos) << "left out when false";
  EXPECT_EQ(answer("POST", ""), shape(true, false, logPath));
}

TEST_F(Desktop, BadBodiesChangeNothing) {
  startServing();
  const char* bad[] = {"{", "[]", R"({"autostart": "yes"})", R"({"connect_on_start": 1})",
                       R"({"autostart": true, "connect_on_start": "on"})"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    auto r = call("POST", b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
  }
  EXPECT_EQ(answer("GET")["autostart"], false);
  EXPECT_EQ(answer("GET")["connect_on_start"], false);
  EXPECT_NE(::access(entryPath().c_str(), F_OK), 0);
}

TEST_F(Desktop, AnAutostartFolderThatCannotBeMadeIsAReadableFailure) {
  startServing();
  // The configuration folder is a plain file: nothing can be made below it.
  std::ofstream(dir.file("config")) << "x";
  EXPECT_EQ(answer("POST", R"({"autostart": true, "connect_on_start": true})"),
            (json{{"ok", false}, {"error", "无法写入自启动项"}}));
  EXPECT_EQ(answer("GET")["connect_on_start"], false) << "a failed request applies nothing after the failure";
}

TEST_F(Desktop, ConnectsOnceAtStartOnTheBrokerPath) {
  LogCapture log;
  // No node selected: the broker grants the exit, no account is needed.
  startServing(R"(, "connect_on_start": true, "selected_node": "")");
  EXPECT_TRUE(
      varkel::testing::wait_until([&] { return log.text().find("connect on start: ") != std::string::npos; }, 20s))
      << log.text();
  EXPECT_NE(log.text().find("connect on start: ok"), std::string::npos) << log.text();
}

struct NoConnectCase {
  const char* name;
  const char* extra;
  const char* wantLine;  // nullptr: no line about it at all
};

class NoConnectAtStart : public Desktop, public ::testing::WithParamInterface<NoConnectCase> {};

TEST_P(NoConnectAtStart, WithoutSignInOrWithoutTheSwitch) {
  LogCapture log;
  startServing(GetParam().extra);
  // The start-up decision is made inside Start; a connect would have logged by then.
  std::this_thread::sleep_for(300ms);
  std::string text = log.text();
  if (GetParam().wantLine) {
    EXPECT_NE(text.find(GetParam().wantLine), std::string::npos) << text;
  } else {
    EXPECT_EQ(text.find("connect on start"), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("connect on start: ok"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, NoConnectAtStart,
                         ::testing::Values(NoConnectCase{"automatic_choice_signed_out", R"(, "connect_on_start": true)",
                                                         "connect on start: not signed in, staying disconnected"},
                                           NoConnectCase{"account_node_signed_out",
                                                         R"(, "connect_on_start": true, "selected_node": "api-7")",
                                                         "connect on start: not signed in, staying disconnected"},
                                           NoConnectCase{"switch_off", R"(, "selected_node": "")", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopFiles, AnElevatedCopyLeavesTheEntryAndTheLogToTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
  TempDir home;
  service::DesktopPaths p;
  p.user.uid = 65534;  // nobody
  p.user.gid = 65534;
  p.user.home = home.path();
  p.user.elevatedFor = true;
  p.autostartDir = home.file(".config/autostart");
  p.logPath = home.file(".local/state/Varkel/varkel-client.log");

  ASSERT_FALSE(setAutostart(p, true));
  for (const std::string& f : {home.file(".config"), p.autostartDir, p.autostartDir + "/varkel-gui.desktop"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, 65534u) << f;
    EXPECT_EQ(st.st_gid, 65534u) << f;
  }

  ASSERT_FALSE(openClientLog(p));
  logf("a line for the user's log");
  closeLogFile();
  for (const std::string& f : {home.file(".local"), home.file(".local/state/Varkel"), p.logPath}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, 65534u) << f;
  }
  struct stat st {};
  ASSERT_EQ(::stat(p.logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(read_file_text(p.logPath).find("a line for the user's log\n"), std::string::npos);
}
