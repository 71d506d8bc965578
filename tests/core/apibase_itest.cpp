// Finding the account backend, end to end: the real client with its default API base on a closed
// port learns the base from the configuration document (direct line) or through the signed
// cloud-function line, both served by the lab account backend on loopback; the learned base is
// kept in the encrypted cache and used by the next start.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/base/json.h"
#include "tests/core/lab_fixture.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

// Two key texts (ID:SECRET, each Base32): the same id, different secrets.
constexpr const char* kKey =
    "IFFUSQKMIFBFMQKSJNCUYMBQGAYQ:NRQWE43FMNZGK5DLMV4S233OMUWTAMJSGM2DKNRXHA4WCYTDMRSWMMBRGIZQ";
constexpr const char* kOtherKey =
    "IFFUSQKMIFBFMQKSJNCUYMBQGAYQ:MFXG65DIMVZC243FMNZGK5BNNNSXSLJZHA3TMNJUGMZDCMDGMVSGGYTBHE4DO";

class Discovery : public LabTest {
 protected:
  // The lab answers on `main` (API and configuration document) and `learned` (the base the
  // document names), and takes signed invocations on `lambdaPort`.
  void startLab(const std::string& labKey) {
    mainPort = free_port();
    learnedPort = free_port();
    lambdaPort = free_port();
    lab = Process::start({bin_path("varkel-lab"), "account", "--listen", local(mainPort), "--also-listen",
                          local(learnedPort), "--lambda-listen", local(lambdaPort), "--lambda-key", labKey, "--db",
                          labDir.file("lab.db"), "--kdf-iterations", "1000"});
    ASSERT_TRUE(wait_for_port(mainPort)) << lab.output();
    ASSERT_TRUE(wait_for_port(learnedPort)) << lab.output();
    ASSERT_TRUE(wait_for_port(lambdaPort)) << lab.output();
    brokerPort = 9;
    ASSERT_NO_FATAL_FAILURE(configureClient());
  }
  std::string learnedBase() const { return "http://" + local(learnedPort) + "/api"; }
  // The base /v1/status reports, without a trailing slash.
  std::string apiURL() {
    std::string u = status().value("api_url", std::string());
    if (!u.empty() && u.back() == '/') u.pop_back();
    return u;
  }
  // Waits until /v1/status names a base other than the dead default; returns the last status.
  json settledStatus() {
    json s;
    wait_until(
        [&] {
          s = status();
          return s.value("api_route", std::string()) != "";
        },
        20s);
    return s;
  }

  TempDir labDir;
  uint16_t mainPort = 0, learnedPort = 0, lambdaPort = 0;
  Process lab;
};

TEST_F(Discovery, TheDirectLineLearnsTheBaseAndTheNextStartBeginsThere) {
  ASSERT_NO_FATAL_FAILURE(startLab(kKey));
  env["VARKEL_DEFAULT_CONFIG_URL"] = "http://" + local(mainPort) + "/api/config";
  ASSERT_NO_FATAL_FAILURE(launchClient());
  json s = settledStatus();
  EXPECT_EQ(apiURL(), learnedBase()) << s.dump() << client.output();
  EXPECT_NE(s["api_route"].get<std::string>().find("← 学自 direct"), std::string::npos) << s.dump();
  // The account pages now reach the backend through the learned base.
  EXPECT_EQ(get("/v1/acct/combos").value("ok", false), true) << client.output();

  // Next start: the document is gone (its address is dead), the cache still leads to the base.
  post("/v1/quit");
  ASSERT_EQ(client.wait(), 0) << client.output();
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/Varkel/cache.bin"));
  env["VARKEL_DEFAULT_CONFIG_URL"] = "http://127.0.0.1:9/api/config";
  ASSERT_NO_FATAL_FAILURE(launchClient());
  s = settledStatus();
  EXPECT_EQ(apiURL(), learnedBase()) << s.dump() << client.output();
  EXPECT_EQ(get("/v1/acct/combos").value("ok", false), true) << client.output();
}

TEST_F(Discovery, TheCloudFunctionLineWorksOnlyWithTheRightKey) {
  ASSERT_NO_FATAL_FAILURE(startLab(kKey));
  env["VARKEL_API_RACER"] = "lambda";
  env["VARKEL_LAMBDA_ENDPOINT"] = "http://" + local(lambdaPort);
  env["VARKEL_LAMBDA_KEY"] = kKey;
  ASSERT_NO_FATAL_FAILURE(launchClient());
  json s = settledStatus();
  EXPECT_EQ(apiURL(), learnedBase()) << s.dump() << client.output() << lab.output();
  EXPECT_NE(s["api_route"].get<std::string>().find("lambda"), std::string::npos) << s.dump();
  post("/v1/quit");
  ASSERT_EQ(client.wait(), 0) << client.output();

  // Another key: the lab refuses the signature, the client stays on its configured base and says why.
  std::filesystem::remove_all(home.path() + "/Varkel");
  ASSERT_NO_FATAL_FAILURE(configureClient());
  env["VARKEL_API_RACER"] = "lambda";
  env["VARKEL_LAMBDA_ENDPOINT"] = "http://" + local(lambdaPort);
  env["VARKEL_LAMBDA_KEY"] = kOtherKey;
  ASSERT_NO_FATAL_FAILURE(launchClient());
  EXPECT_TRUE(
      wait_until([&] { return client.output().find("Lambda Invoke HTTP error 403") != std::string::npos; }, 20s))
      << client.output();
  EXPECT_EQ(apiURL(), "http://127.0.0.1:9/api") << client.output();
}

}  // namespace
