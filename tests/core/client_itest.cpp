// varkel-client as a program: beside the lab broker it registers itself, serves /v1/status and
// ends with status 0 on quit; bad files, busy ports and bad command lines end it with 1 or 2.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/base/json.h"
#include "tests/core/control_http.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

// The client's environment: its own configuration folder, and every outside service it could
// name pointed at a closed loopback port.
std::map<std::string, std::string> clientEnv(const TempDir& home) {
  const std::string dead = "http://127.0.0.1:9";
  return {
      {"XDG_CONFIG_HOME", home.path()},
      {"VARKEL_DEFAULT_API_URL", dead + "/api"},
      {"VARKEL_DEFAULT_CONFIG_URL", dead + "/api/config"},
      {"VARKEL_RULES_DOMAIN_URLS", dead + "/direct-list.txt"},
      {"VARKEL_RULES_IP_URLS", dead + "/cn.txt"},
      {"VARKEL_LAMBDA_ENDPOINT", dead},
      {"VARKEL_IP_ECHO_HOST", "127.0.0.1"},
  };
}

class ClientProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    cfgPath = home.path() + "/Varkel/varkel-client.json";
    controlPort = free_port();
    control = "127.0.0.1:" + std::to_string(controlPort);
  }

  // Generates the default file through the program, then points it at loopback services.
  void generate(const std::string& brokerURL) {
    Process gen = Process::start({bin_path("varkel-client"), "-generate-config"}, clientEnv(home));
    ASSERT_EQ(gen.wait(), 0) << gen.output();
    ASSERT_NE(gen.output().find("wrote " + cfgPath + " — fill in broker_url, uid, secret"), std::string::npos)
        << gen.output();
    auto j = ordered_json::parse(read_file_text(cfgPath));
    ASSERT_EQ(j.size(), 10u);
    j["broker_url"] = brokerURL;
    j["control_addr"] = control;
    j["http_addr"] = "127.0.0.1:" + std::to_string(free_port());
    j["socks_addr"] = "127.0.0.1:" + std::to_string(free_port());
    std::ofstream(cfgPath) << j.dump(2);
  }

  TempDir home;
  std::string cfgPath, control;
  uint16_t controlPort = 0;
};

}  // namespace

TEST_F(ClientProgram, RegistersWithTheBrokerServesStatusAndQuits) {
  uint16_t brokerPort = free_port();
  std::string brokerURL = "http://127.0.0.1:" + std::to_string(brokerPort);
  Process broker = Process::start({bin_path("varkel-lab"), "broker", "--listen", "127.0.0.1:" + std::to_string(brokerPort)});
  ASSERT_TRUE(wait_for_port(brokerPort)) << broker.output();
  generate(brokerURL);

  Process client = Process::start({bin_path("varkel-client")}, clientEnv(home));
  ASSERT_TRUE(wait_for_port(controlPort, 20s)) << client.output();

  // The registration landed in the file before the control port opened.
  auto cfg = json::parse(read_file_text(cfgPath));
  ASSERT_GT(cfg["uid"].get<uint64_t>(), 0u) << client.output();
  EXPECT_FALSE(cfg["secret"].get<std::string>().empty());
  EXPECT_EQ(cfg["device_id"].get<std::string>().size(), 35u);
  EXPECT_NE(client.output().find("auto-registered as uid=" + std::to_string(cfg["uid"].get<uint64_t>()) +
                                 " (saved to " + cfgPath + ")"),
            std::string::npos)
      << client.output();

  auto st = roundTrip(controlPort, rawRequest("POST", "/v1/status", control));
  ASSERT_TRUE(st.has_value()) << client.output();
  ASSERT_EQ(st->status, 200);
  auto s = json::parse(st->body);
  EXPECT_EQ(s["connected"]["uid"], cfg["uid"]);
  EXPECT_EQ(s["connected"]["broker_url"], brokerURL);
  EXPECT_EQ(s["connected"]["broker_ok"], true);
  EXPECT_EQ(s["connected"]["connected"], false);
  EXPECT_EQ(s["control_url"], "http://" + control);
  EXPECT_EQ(s["mode"], "socks");

  // A second start keeps the credentials and the device id.
  const std::string uid = cfg["uid"].dump(), device = cfg["device_id"];

  auto quit = roundTrip(controlPort, rawRequest("POST", "/v1/quit", control));
  ASSERT_TRUE(quit.has_value());
  EXPECT_EQ(quit->body, "{\"ok\":true}\n");
  EXPECT_EQ(client.wait(10s), 0) << client.output();

  Process again = Process::start({bin_path("varkel-client")}, clientEnv(home));
  ASSERT_TRUE(wait_for_port(controlPort, 20s)) << again.output();
  auto cfg2 = json::parse(read_file_text(cfgPath));
  EXPECT_EQ(cfg2["uid"].dump(), uid);
  EXPECT_EQ(cfg2["device_id"], device);
  EXPECT_EQ(again.output().find("auto-registered"), std::string::npos) << again.output();
  auto quit2 = roundTrip(controlPort, rawRequest("GET", "/v1/quit", "localhost:" + std::to_string(controlPort)));
  ASSERT_TRUE(quit2.has_value());
  EXPECT_EQ(again.wait(10s), 0) << again.output();
}

TEST_F(ClientProgram, MalformedFileEndsWithStatusOne) {
  generate("http://127.0.0.1:9");
  std::ofstream(cfgPath) << "{\"uid\": 1,";
  Process client = Process::start({bin_path("varkel-client")}, clientEnv(home));
  EXPECT_EQ(client.wait(20s), 1) << client.output();
  EXPECT_NE(client.output().find("bad config " + cfgPath), std::string::npos) << client.output();
  EXPECT_EQ(read_file_text(cfgPath), "{\"uid\": 1,");
}

TEST_F(ClientProgram, BusyControlPortEndsWithStatusOneAfterRetrying) {
  generate("http://127.0.0.1:9");
  // Something else holds the control port for longer than the client's 15 seconds of retries.
  Process holder = Process::start({bin_path("varkel-lab"), "broker", "--listen", control});
  ASSERT_TRUE(wait_for_port(controlPort)) << holder.output();
  Process client = Process::start({bin_path("varkel-client"), "-c", cfgPath}, clientEnv(home));
  EXPECT_EQ(client.wait(40s), 1) << client.output();
  EXPECT_NE(client.output().find("listen tcp " + control + ": bind: address already in use"), std::string::npos)
      << client.output();
}

TEST_F(ClientProgram, CommandLineErrors) {
  Process unknown = Process::start({bin_path("varkel-client"), "-bogus"}, clientEnv(home));
  EXPECT_EQ(unknown.wait(), 2);
  EXPECT_NE(unknown.output().find("flag provided but not defined: -bogus"), std::string::npos) << unknown.output();
  EXPECT_NE(unknown.output().find("Usage of "), std::string::npos);

  generate("http://127.0.0.1:9");
  const std::string before = read_file_text(cfgPath);
  Process again = Process::start({bin_path("varkel-client"), "--c=" + cfgPath, "-generate-config"}, clientEnv(home));
  EXPECT_EQ(again.wait(), 1);
  EXPECT_NE(again.output().find("refusing to overwrite existing " + cfgPath), std::string::npos) << again.output();
  EXPECT_EQ(read_file_text(cfgPath), before);
}
