// varkel-client on a machine with several accounts: its control API answers only the account it
// runs for (and root); everyone else is refused before any handler runs, quit included.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/json.h"
#include "tests/core/control_http.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kOwner = 65534;     // the client's account
constexpr uid_t kStranger = 65533;  // another local account

std::vector<std::string> asAccount(uid_t uid, std::vector<std::string> argv) {
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                               "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

struct Answer {
  int status = 0;  // 0: no HTTP answer
  std::string body;
};

// One request sent by a program running as uid.
Answer requestAs(uid_t uid, const std::string& method, const std::string& url) {
  Process p =
      Process::start(asAccount(uid, {"/usr/bin/curl", "-s", "-m", "10", "-X", method, "-w", "\n%{http_code}", url}));
  p.wait(15s);
  std::string out = p.output();
  Answer a;
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = out.substr(0, nl);
  a.status = std::atoi(out.c_str() + nl + 1);
  return a;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) n++;
  return n;
}

class ClientOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client and its callers as other accounts";
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
      GTEST_SKIP() << "needs /usr/bin/setpriv and /usr/bin/curl";
    }
    controlPort = free_port();
    control = "127.0.0.1:" + std::to_string(controlPort);
    cfgPath = home.path() + "/Varkel/varkel-client.json";
    // The owner's own folder, which it can write (the configuration, the cache, the rule lists).
    std::filesystem::create_directories(home.path() + "/Varkel");
    const std::string dead = "http://127.0.0.1:9";
    ordered_json cfg = {
        {"broker_url", dead},
        {"uid", 5},
        {"secret", "s"},
        {"control_addr", control},
        {"http_addr", "127.0.0.1:" + std::to_string(free_port())},
        {"socks_addr", "127.0.0.1:" + std::to_string(free_port())},
    };
    std::ofstream(cfgPath) << cfg.dump(2);
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
      ASSERT_EQ(::chown(e.path().c_str(), kOwner, kOwner), 0);
    }
    ASSERT_EQ(::chown(home.path().c_str(), kOwner, kOwner), 0);
    env = {
        {"HOME", home.path()},
        {"XDG_CONFIG_HOME", home.path()},
        {"XDG_STATE_HOME", home.path() + "/state"},
        {"VARKEL_DEFAULT_API_URL", dead + "/api"},
        {"VARKEL_DEFAULT_CONFIG_URL", dead + "/api/config"},
        {"VARKEL_API_URL", dead + "/api"},
        {"VARKEL_RULES_DOMAIN_URLS", dead + "/direct-list.txt"},
        {"VARKEL_RULES_IP_URLS", dead + "/cn.txt"},
        {"VARKEL_LAMBDA_ENDPOINT", dead},
        {"VARKEL_IP_ECHO_HOST", "127.0.0.1"},
        {"PKEXEC_UID", ""},
        {"SUDO_UID", ""},
    };
  }

  std::string url(const std::string& path) const { return "http://" + control + path; }

  // Refused on the page, the status, the account and quit; the client goes on running.
  void expectRefused(uid_t who, Process& client) {
    struct Call {
      const char* method;
      const char* path;
    } calls[] = {
        {"GET", "/"},         {"POST", "/v1/status"}, {"GET", "/v1/acct/me"}, {"GET", "/v1/acct/nodes"},
        {"POST", "/v1/quit"}, {"GET", "/v1/quit"},
    };
    for (const auto& c : calls) {
      Answer a = requestAs(who, c.method, url(c.path));
      EXPECT_EQ(a.status, 403) << "uid " << who << " " << c.method << " " << c.path << ": " << a.body << "\n"
                               << client.output();
      EXPECT_EQ(a.body, "forbidden user\n") << c.path;
    }
    // Past the 200 ms a served quit waits before closing the server.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(client.running()) << client.output();
  }

  // The owner (and root) are served.
  void expectServed(uid_t who, Process& client) {
    Answer a = requestAs(who, "POST", url("/v1/status"));
    ASSERT_EQ(a.status, 200) << "uid " << who << ": " << a.body << "\n" << client.output();
    EXPECT_EQ(json::parse(a.body)["control_url"], "http://" + control);
    Answer page = requestAs(who, "GET", url("/"));
    EXPECT_EQ(page.status, 200);
  }

  TempDir home;
  std::string cfgPath, control;
  uint16_t controlPort = 0;
  std::map<std::string, std::string> env;
};

}  // namespace

TEST_F(ClientOwner, OtherAccountsAreRefusedAndTheOwnerIsServed) {
  Process client = Process::start(asAccount(kOwner, {bin_path("varkel-client"), "-c", cfgPath}), env);
  ASSERT_TRUE(wait_for_port(controlPort, 20s)) << client.output();

  expectRefused(kStranger, client);
  expectServed(kOwner, client);
  // Root is served too: this test runs as root.
  auto st = roundTrip(controlPort, rawRequest("GET", "/v1/status", control));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->status, 200);

  // Six refusals, one line.
  EXPECT_EQ(countOf(client.output(), "refused requests from uid " + std::to_string(kStranger)), 1) << client.output();

  Answer quit = requestAs(kOwner, "POST", url("/v1/quit"));
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  EXPECT_EQ(client.wait(10s), 0) << client.output();
}

// The elevated restart runs the client as root on behalf of the user who asked: that user is served,
// every other account still refused.
TEST_F(ClientOwner, AnElevatedClientServesTheUserWhoAskedForIt) {
  env["PKEXEC_UID"] = std::to_string(kStranger);
  Process client = Process::start({bin_path("varkel-client"), "-c", cfgPath}, env);
  ASSERT_TRUE(wait_for_port(controlPort, 20s)) << client.output();

  expectServed(kStranger, client);
  expectRefused(kOwner, client);
  auto st = roundTrip(controlPort, rawRequest("GET", "/v1/status", control));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->status, 200);
  EXPECT_EQ(json::parse(st->body)["elevated"], true);

  Answer quit = requestAs(kStranger, "POST", url("/v1/quit"));
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
}
