// varkel-client's listeners and control races seen from outside: the local proxies keep
// accepting after the process ran out of descriptors, the descriptor limit is raised at start,
// request bodies that do not decode change nothing, and a disconnect that arrives while a connect
// still waits for the broker leaves the system proxy off.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/base/json.h"
#include "tests/core/lab_fixture.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPrlimit = "/usr/bin/prlimit";

// A connected loopback socket, or -1.
int dialLocal(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends what and returns what comes back within limit (up to want bytes).
std::string exchange(uint16_t port, const std::string& what, std::size_t want, std::chrono::milliseconds limit) {
  int fd = dialLocal(port);
  if (fd < 0) return "";
  std::string got;
  if (::send(fd, what.data(), what.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(what.size())) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The soft and hard "Max open files" of a process.
std::string openFileLimits(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream rest(line.substr(std::strlen("Max open files")));
      std::string soft, hard;
      rest >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "";
}

class Listeners : public LabTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  }
};

const std::string kSocksGreeting("\x05\x01\x00", 3);
const std::string kSocksMethodReply("\x05\x00", 2);

}  // namespace

TEST_F(Listeners, ProxiesAcceptAgainAfterRunningOutOfDescriptors) {
  if (!std::filesystem::exists(kPrlimit)) GTEST_SKIP() << "prlimit is not installed";
  ASSERT_NO_FATAL_FAILURE(configureClient());
  // Soft and hard limit alike, so raising the soft limit cannot make room.
  ASSERT_NO_FATAL_FAILURE(launchClient({kPrlimit, "--nofile=64:64", "--"}));
  ASSERT_EQ(exchange(socksPort, kSocksGreeting, 2, 5s), kSocksMethodReply) << client.output();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Stalled handshakes hold a descriptor each in the client until the limit is reached; the
    // later ones wait in the listeners' backlogs.
    std::vector<int> held;
    for (int i = 0; i < 100; ++i) held.push_back(dialLocal(socksPort));
    EXPECT_TRUE(wait_until(
        [&] {
          return count(client.output(), "socks5 proxy: accept: too many open files; retrying") ==
                 std::size_t(round + 1);
        },
        10s))
        << client.output();
    for (int i = 0; i < 5; ++i) held.push_back(dialLocal(httpPort));
    EXPECT_TRUE(wait_until(
        [&] {
          return count(client.output(), "http proxy: accept: too many open files; retrying") == std::size_t(round + 1);
        },
        10s))
        << client.output();
    std::this_thread::sleep_for(1500ms);  // several retries while the limit holds
    for (int fd : held) {
      if (fd >= 0) ::close(fd);
    }
    // Both proxies serve again once descriptors are free; the log has one line per run of failures.
    EXPECT_TRUE(wait_until([&] { return exchange(socksPort, kSocksGreeting, 2, 1s) == kSocksMethodReply; }, 10s))
        << client.output();
    EXPECT_TRUE(
        wait_until([&] { return exchange(httpPort, "BAD\r\n\r\n", 12, 1s).rfind("HTTP/1.1 400", 0) == 0; }, 10s))
        << client.output();
    std::string out = client.output();
    EXPECT_EQ(count(out, "socks5 proxy: accept: too many open files"), static_cast<std::size_t>(round + 1)) << out;
    EXPECT_EQ(count(out, "http proxy: accept: too many open files"), static_cast<std::size_t>(round + 1)) << out;
  }
  EXPECT_TRUE(client.running());
}

TEST_F(Listeners, SoftDescriptorLimitIsRaisedToTheHardLimitAtStart) {
  if (!std::filesystem::exists(kPrlimit)) GTEST_SKIP() << "prlimit is not installed";
  ASSERT_NO_FATAL_FAILURE(configureClient());
  ASSERT_NO_FATAL_FAILURE(launchClient({kPrlimit, "--nofile=64:2048", "--"}));
  EXPECT_EQ(openFileLimits(client.pid()), "2048 2048") << client.output();
}

TEST_F(Listeners, BodiesThatDoNotDecodeChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(startClient());
  json before = status();
  ASSERT_EQ(before["allow_lan"], true) << before.dump();
  ASSERT_EQ(before["bypass_china"], true) << before.dump();
  // One field of the wrong type fails the whole body: the well-typed fields beside it are not
  // applied either.
  const char* modeBodies[] = {
      R"({"mode":5,"allow_lan":false})",
      R"({"allow_lan":false,"bypass_china":"no"})",
      R"({"dns_upstream":["9.9.9.9"],"bypass_china":false})",
      R"({"mode":"socks","allow_lan":0})",
  };
  for (const char* body : modeBodies) {
    SCOPED_TRACE(body);
    json m = post("/v1/set_mode", body);
    EXPECT_EQ(m["allow_lan"], true) << m.dump();
    EXPECT_EQ(m["bypass_china"], true) << m.dump();
    json st = status();
    EXPECT_EQ(st["allow_lan"], true);
    EXPECT_EQ(st["bypass_china"], true);
    EXPECT_EQ(st["mode"], "socks");
  }
  const std::string s5 = local(free_port());
  const std::string socksBodies[] = {
      R"({"addr":5,"enabled":true})",
      R"({"addr":")" + s5 + R"(","enabled":"yes"})",
  };
  for (const auto& body : socksBodies) {
    SCOPED_TRACE(body);
    json a = post("/v1/socks5", body);
    EXPECT_EQ(a["data"]["running"], false) << a.dump();
    EXPECT_EQ(a["data"]["enabled"], false) << a.dump();
    EXPECT_NE(a["data"]["addr"], s5) << a.dump();
  }
  // A well-typed body still applies.
  json on = post("/v1/set_mode", R"({"allow_lan":false})");
  EXPECT_EQ(on["allow_lan"], false) << on.dump();
}

TEST_F(Listeners, DisconnectWhileConnectWaitsLeavesTheSystemProxyOff) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_EQ(post("/v1/select_node", R"({"id":""})")["ok"], true);
  // The broker is replaced by one that accepts connections and never answers: a connect waits
  // its full time.
  broker.stop();
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  int one = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(brokerPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(silent, 64), 0);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    Process connect = Process::start({"/usr/bin/curl", "-s", "-X", "POST", control("/v1/connect")}, env);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(post("/v1/disconnect"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(connect.wait(30s), 0) << connect.output();
    EXPECT_NE(proxyMode().find("none"), std::string::npos) << proxyMode() << client.output();
    EXPECT_EQ(status()["connected"]["connected"], false);
  }
  ::close(silent);
}
