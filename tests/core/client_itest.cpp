// varkel-client as a program: beside the lab broker it registers itself, serves /v1/status and
// ends with status 0 on quit; bad files, busy ports and bad command lines end it with 1 or 2.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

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
  Process broker =
      Process::start({bin_path("varkel-lab"), "broker", "--listen", "127.0.0.1:" + std::to_string(brokerPort)});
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

namespace {

// A broker that accepts connections and never answers; it counts what it accepted.
class SilentBroker {
 public:
  SilentBroker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("silent broker: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        held_.push_back(c);
        accepted++;
      }
    });
  }
  ~SilentBroker() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace

// The page polls /v1/status; a broker that accepts and never answers must neither pile up probes
// nor hold up other control requests.
TEST_F(ClientProgram, SilentBrokerStallsNeitherStatusNorQuit) {
  constexpr int kCalls = 50;
  SilentBroker broker;
  generate(broker.url());
  {
    // Credentials present: no registration with the silent broker at start.
    auto j = ordered_json::parse(read_file_text(cfgPath));
    j["uid"] = 5;
    j["secret"] = "s";
    std::ofstream(cfgPath) << j.dump(2);
  }
  Process client = Process::start({bin_path("varkel-client")}, clientEnv(home));
  ASSERT_TRUE(wait_for_port(controlPort, 20s)) << client.output();

  auto statusCalls = [&](std::vector<std::optional<RawResponse>>& out) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; i++) {
      threads.emplace_back([&, i] { out[i] = roundTrip(controlPort, rawRequest("GET", "/v1/status", control)); });
    }
    return threads;
  };

  // 50 calls at once: each answers (the probe's 2-second limit passes) and they share one probe.
  std::vector<std::optional<RawResponse>> first(kCalls);
  auto threads = statusCalls(first);
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; i++) {
    ASSERT_TRUE(first[i].has_value()) << i << "\n" << client.output();
    ASSERT_EQ(first[i]->status, 200);
    EXPECT_EQ(json::parse(first[i]->body)["connected"]["broker_ok"], false);
  }
  // One probe for the whole burst (two when the burst straddled the end of the first).
  EXPECT_GE(broker.accepted, 1);
  EXPECT_LE(broker.accepted, 2);

  // Another burst in flight, and quit meanwhile.
  std::vector<std::optional<RawResponse>> second(kCalls);
  threads = statusCalls(second);
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  auto quit = roundTrip(controlPort, rawRequest("POST", "/v1/quit", control));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(quit.has_value()) << client.output();
  EXPECT_EQ(quit->body, "{\"ok\":true}\n");
  std::printf("quit answered in %lld ms with %d status calls waiting on a silent broker\n",
              static_cast<long long>(took.count()), kCalls);
  // Generous: the answer does not wait for the probe (2 s), let alone behind 50 of them.
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
}

TEST_F(ClientProgram, MalformedFileEndsWithStatusOne) {
  generate("http://127.0.0.1:9");
  std::ofstream(cfgPath) << "{\"uid\": 1,";
  Process client = Process::start({bin_path("varkel-client")}, clientEnv(home));
  EXPECT_EQ(client.wait(20s), 1) << client.output();
  // The line keeps its text; the decoder's reason (with its line and column) is the next line.
  const std::string out = client.output();
  auto at = out.find("bad config " + cfgPath + "\n");
  ASSERT_NE(at, std::string::npos) << out;
  auto next = out.substr(out.find('\n', at) + 1);
  EXPECT_NE(next.substr(0, next.find('\n')).find("line 1, column "), std::string::npos) << out;
  EXPECT_EQ(read_file_text(cfgPath), "{\"uid\": 1,");
}

TEST_F(ClientProgram, BusyControlPortEndsWithStatusOneAfterRetrying) {
  generate("http://127.0.0.1:9");
  // Something else holds the control port for longer than the client's 15 seconds of retries.
  Process holder = Process::start({bin_path("varkel-lab"), "broker", "--listen", control});
  ASSERT_TRUE(wait_for_port(controlPort)) << holder.output();
  Process client = Process::start({bin_path("varkel-client"), "-c", cfgPath}, clientEnv(home));
  EXPECT_EQ(client.wait(40s), 1) << client.output();
  const std::string out = client.output();
  const std::string busy = "listen tcp " + control + ": bind: address already in use";
  EXPECT_NE(out.find(busy), std::string::npos) << out;
  // The retry is logged once, and the address is never announced as served.
  const std::string retryLine = busy + "; retrying for 15s";
  auto retry = out.find(retryLine);
  ASSERT_NE(retry, std::string::npos) << out;
  EXPECT_EQ(out.find("; retrying for", retry + retryLine.size()), std::string::npos) << out;
  EXPECT_EQ(out.find("control API + GUI on"), std::string::npos) << out;
}

TEST_F(ClientProgram, CommandLineErrors) {
  Process unknown = Process::start({bin_path("varkel-client"), "-bogus"}, clientEnv(home));
  EXPECT_EQ(unknown.wait(), 2);
  EXPECT_NE(unknown.output().find("flag provided but not defined: -bogus"), std::string::npos) << unknown.output();
  EXPECT_NE(unknown.output().find("Usage of "), std::string::npos);

  // A folder given as the file is refused, not taken for a missing file.
  Process folder = Process::start({bin_path("varkel-client"), "-c", home.path()}, clientEnv(home));
  EXPECT_EQ(folder.wait(), 1);
  EXPECT_NE(folder.output().find("config " + home.path() + " is a directory, not a file"), std::string::npos)
      << folder.output();

  generate("http://127.0.0.1:9");
  const std::string before = read_file_text(cfgPath);
  Process again = Process::start({bin_path("varkel-client"), "--c=" + cfgPath, "-generate-config"}, clientEnv(home));
  EXPECT_EQ(again.wait(), 1);
  EXPECT_NE(again.output().find("refusing to overwrite existing " + cfgPath), std::string::npos) << again.output();
  EXPECT_EQ(read_file_text(cfgPath), before);
}
