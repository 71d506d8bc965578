// Service::Stop: every background task of the service ends, the net loop runs out of work, and a
// Stop in the middle of a connect or with a proxied connection open ends within its bound.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/service/service.h"
#include "tests/core/control_http.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::service;
using namespace std::chrono_literals;
using varkel::testing::RawConn;
using varkel::testing::rawRequest;
using varkel::testing::TempDir;

namespace {

const bool kLoopbackOnly = varkel::testing::pointOutsideHostsAtClosedPort();

// A loopback port whose connections are taken by the kernel and never answered: a broker that
// hangs every call.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class Stopping : public ::testing::Test {
 protected:
  void TearDown() override {
    if (svc) svc->Stop();
    rt.stop();
    if (loop.joinable()) loop.join();
  }

  // Starts with both local proxies and a broker that never answers, the net loop run without a
  // work guard so that it returns once nothing is left to do.
  void startServing() {
    ASSERT_TRUE(kLoopbackOnly);
    ctlPort = varkel::testing::free_port();
    socksPort = varkel::testing::free_port();
    httpPort = varkel::testing::free_port();
    std::string path = dir.file("varkel-client.json");
    std::ofstream(path) << R"({"uid": 11, "secret": "s", "broker_url": "http://127.0.0.1:)" << broker.port()
                        << R"(", "control_addr": "127.0.0.1:)" << ctlPort << R"(", "http_addr": "127.0.0.1:)"
                        << httpPort << R"(", "socks_addr": "127.0.0.1:)" << socksPort << R"(", "selected_node": ""})";
    service::StartOptions o;
    o.listenRetry.window = 300ms;
    o.listenRetry.interval = 50ms;
    auto s = Start(rt, path, o);
    ASSERT_TRUE(s.ok()) << s.error().text();
    svc = std::move(*s);
    loop = std::thread([this] {
      rt.net().run();
      loopDone.set_value();
    });
  }

  // Stops the service from this thread and checks what Stop promises.
  void stopAndCheck() {
    auto began = std::chrono::steady_clock::now();
    svc->Stop();
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, Service::kStopBound) << "Stop waited out its bound";
    EXPECT_EQ(svc->ctl->scope->running(), 0u);
    EXPECT_TRUE(svc->ctl->scope->cancelled());
    EXPECT_TRUE(svc->Wait().ok());
    // Nothing of the service is left on the loop: it runs out of work and returns by itself.
    EXPECT_EQ(loopDone.get_future().wait_for(3s), std::future_status::ready) << "the net loop still has work";
  }

  TempDir dir;
  SilentListener broker;
  Runtime rt{2};
  std::thread loop;
  std::promise<void> loopDone;
  std::unique_ptr<Service> svc;
  uint16_t ctlPort = 0, socksPort = 0, httpPort = 0;
};

}  // namespace

TEST_F(Stopping, NothingOfTheServiceOutlivesStop) {
  startServing();
  if (HasFatalFailure()) return;
  // Running meanwhile: the proxies' accept loops, the account side's loops, the API race, and a
  // control connection kept open between requests.
  EXPECT_GT(svc->ctl->scope->running(), 0u);
  RawConn idle(ctlPort);
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.send(rawRequest("POST", "/v1/status", "127.0.0.1:" + std::to_string(ctlPort), {}, "", false)));
  auto r = idle.readResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  stopAndCheck();
  EXPECT_TRUE(idle.closedByPeer());
  // A second Stop changes nothing.
  svc->Stop();
  EXPECT_EQ(svc->ctl->scope->running(), 0u);
}

TEST_F(Stopping, StopDuringAConnectEndsWithinTheBound) {
  startServing();
  if (HasFatalFailure()) return;
  // The connect waits on the silent broker; its caller's answer never comes before the Stop.
  std::atomic<bool> answered{false};
  std::string answer;
  std::thread caller([this, &answered, &answer] {
    RawConn c(ctlPort, 30);
    if (!c.ok()) return;
    c.send(rawRequest("POST", "/v1/connect", "127.0.0.1:" + std::to_string(ctlPort)));
    auto r = c.readResponse();
    if (r) answer = std::to_string(r->status) + " " + r->body;
    answered = true;
  });
  // Time for the request to reach the connection machine and the broker call.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered.load()) << answer;
  stopAndCheck();
  caller.join();
}

TEST_F(Stopping, StopWithAProxiedConnectionOpenEndsWithinTheBound) {
  startServing();
  if (HasFatalFailure()) return;
  // One connection on each proxy, both inside their handlers (the SOCKS5 one mid-greeting, the
  // HTTP one waiting for the rest of its head).
  RawConn socks(socksPort);
  RawConn http(httpPort);
  ASSERT_TRUE(socks.ok());
  ASSERT_TRUE(http.ok());
  ASSERT_TRUE(socks.send(std::string("\x05\x01", 2)));
  ASSERT_TRUE(http.send("CONNECT 127.0.0.1:9 HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);
  stopAndCheck();
  EXPECT_TRUE(socks.closedByPeer());
  EXPECT_TRUE(http.closedByPeer());
}
