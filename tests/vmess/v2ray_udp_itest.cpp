// UDP associations against a real VMess server: v2ray on loopback whose "freedom" outbound
// reaches UDP servers of the test's own. Datagrams keep their size and content both ways in every
// header mode and body protection; what happens to empty datagrams, bursts, a destination that
// never answers and a datagram too large is pinned down here.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <random>

#include "lib/base/bytes.h"
#include "lib/base/runtime.h"
#include "lib/vmess/vmess.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"

using namespace varkel;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::udp;
using varkel::testing::run_task;

namespace {

const char* kUUID = "3f0e9a52-7c14-4b8d-a6e1-95d2c07b4e38";

// A UDP server on loopback that records every datagram it gets. An echo server answers each one
// with the same bytes; a datagram that begins with 'Z' is answered with an empty datagram first.
// A silent server answers nothing.
class UdpPeer {
 public:
  UdpPeer(const asio::any_io_executor& ex, const char* ip, bool echo)
      : st_(std::make_shared<State>(ex, udp::endpoint(asio::ip::make_address(ip), 0))) {
    st_->echo = echo;
    asio::co_spawn(ex, serve(st_), asio::detached);
  }
  ~UdpPeer() {
    boost::system::error_code ec;
    st_->sock.close(ec);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::string target() const {
    auto ep = st_->sock.local_endpoint();
    std::string host = ep.address().to_string();
    if (ep.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
  }
  const std::vector<Bytes>& received() const { return st_->received; }

 private:
  struct State {
    State(const asio::any_io_executor& ex, const udp::endpoint& ep) : sock(ex, ep) {
      // A burst arrives faster than this loop may read it; the kernel must not drop any. Beyond
      // the system's limit only with the privilege to force it.
      int size = 4 << 20;
      if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        sock.set_option(asio::socket_base::receive_buffer_size(size));
      }
    }
    udp::socket sock;
    bool echo = true;
    std::vector<Bytes> received;
  };

  static Task<void> serve(std::shared_ptr<State> st) {
    Bytes buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await st->sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !st->sock.is_open()) co_return;
      if (ec) continue;
      st->received.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(n));
      if (!st->echo) continue;
      if (n > 0 && buf[0] == 'Z') {
        co_await st->sock.async_send_to(asio::buffer(buf.data(), 0), from, asio::as_tuple(asio::use_awaitable));
      }
      co_await st->sock.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
    }
  }

  std::shared_ptr<State> st_;
};

Bytes pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  if (!b.empty() && b[0] == 'Z') b[0] = 'z';  // 'Z' asks the echo server for an extra empty datagram
  return b;
}

// One receive bounded by limit: the datagram, or the error (kCanceled when the time ran out).
Task<Result<Bytes>> receiveWithin(vmess::UdpSession& s, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  Bytes buf(vmess::kMaxDatagram);
  auto r = co_await (s.receive(buf) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return Error("no datagram within " + std::to_string(limit.count()) + "ms");
  auto got = std::get<0>(r);
  if (!got.ok()) co_return got.error();
  buf.resize(*got);
  co_return buf;
}

struct Mode {
  int alterId;
  const char* security;
};

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
  std::string s = std::string(info.param.alterId == 0 ? "aead_" : "legacy_") + info.param.security;
  for (auto& c : s) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

class V2RayUdp : public ::testing::TestWithParam<Mode> {
 protected:
  static void SetUpTestSuite() {
    if (!varkel::testing::v2ray_available()) return;
    aeadPort_ = varkel::testing::free_port();
    legacyPort_ = varkel::testing::free_port();
    varkel::testing::V2RayUser aead, legacy;
    aead.id = kUUID;
    legacy.id = kUUID;
    legacy.alter_id = 4;
    auto cfg = varkel::testing::v2ray_vmess_server_config({{aeadPort_, {aead}}, {legacyPort_, {legacy}}});
    server_ = varkel::testing::V2Ray::start(cfg, {aeadPort_, legacyPort_}).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "v2ray is not installed";
  }
  void TearDown() override {
    if (HasFailure() && server_ != nullptr) std::cerr << "v2ray output:\n" << server_->output() << "\n";
  }

  vmess::Client client() const {
    vmess::Client c;
    c.server = "127.0.0.1:" + std::to_string(GetParam().alterId == 0 ? aeadPort_ : legacyPort_);
    c.uuid = kUUID;
    c.alterID = GetParam().alterId;
    c.security = GetParam().security;
    return c;
  }

  static inline varkel::testing::V2Ray* server_ = nullptr;
  static inline uint16_t aeadPort_ = 0, legacyPort_ = 0;
};

// Datagrams of 1, 512 and 1400 bytes come back whole, each on its own, from an IPv4 and an IPv6
// destination; the destination saw exactly the datagrams sent.
TEST_P(V2RayUdp, DatagramsComeBackWholeFromBothFamilies) {
  vmess::Client cl = client();
  auto failures = run_task([cl]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::string failures;
    for (const char* ip : {"127.0.0.1", "::1"}) {
      UdpPeer echo(ex, ip, true);
      auto s = co_await cl.DialUdp(echo.target(), 5s);
      if (!s.ok()) {
        failures += echo.target() + ": dial: " + s.error().text() + "\n";
        continue;
      }
      std::vector<Bytes> sent;
      unsigned seed = 1;
      for (std::size_t n : {1, 512, 1400}) {
        Bytes d = pattern(n, seed++);
        sent.push_back(d);
        if (Error e = co_await (*s)->send(d)) failures += echo.target() + ": send: " + e.text() + "\n";
        auto got = co_await receiveWithin(**s, 5s);
        if (!got.ok()) {
          failures += echo.target() + ": " + std::to_string(n) + " bytes: " + got.error().text() + "\n";
        } else if (*got != d) {
          failures += echo.target() + ": " + std::to_string(n) + " bytes came back as " + std::to_string(got->size()) +
                      " other bytes\n";
        }
      }
      co_await (*s)->close();
      if (echo.received() != sent) failures += echo.target() + ": the destination saw other datagrams\n";
    }
    co_return failures;
  }());
  EXPECT_EQ(failures, "");
}

// An empty datagram cannot travel (an empty chunk ends the stream): send accepts it and sends
// nothing, so the association goes on. v2ray drops an empty datagram of the destination as well:
// only the payload that followed it arrives.
TEST_P(V2RayUdp, EmptyDatagramsAreDroppedBothWays) {
  vmess::Client cl = client();
  auto [failures, seen] = run_task([cl]() -> Task<std::pair<std::string, std::vector<Bytes>>> {
    auto ex = co_await asio::this_coro::executor;
    UdpPeer echo(ex, "127.0.0.1", true);
    auto s = co_await cl.DialUdp(echo.target(), 5s);
    if (!s.ok()) co_return std::make_pair("dial: " + s.error().text(), std::vector<Bytes>());
    std::string failures;
    if (Error e = co_await (*s)->send({})) failures += "send empty: " + e.text() + "\n";
    Bytes after = {'a', 'f', 't', 'e', 'r'};
    if (Error e = co_await (*s)->send(after)) failures += "send after: " + e.text() + "\n";
    auto got = co_await receiveWithin(**s, 5s);
    if (!got.ok() || *got != after) failures += "after the empty datagram: " + got.error().text() + "\n";
    // The destination answers "Zed" with an empty datagram, then "Zed".
    Bytes zed = {'Z', 'e', 'd'};
    if (Error e = co_await (*s)->send(zed)) failures += "send Zed: " + e.text() + "\n";
    got = co_await receiveWithin(**s, 5s);
    if (!got.ok() || *got != zed) failures += "answer to Zed: " + got.error().text() + "\n";
    got = co_await receiveWithin(**s, 300ms);
    if (got.ok()) failures += "a further datagram of " + std::to_string(got->size()) + " bytes arrived\n";
    co_await (*s)->close();
    co_return std::make_pair(failures, echo.received());
  }());
  EXPECT_EQ(failures, "");
  EXPECT_EQ(seen, (std::vector<Bytes>{{'a', 'f', 't', 'e', 'r'}, {'Z', 'e', 'd'}}));
}

// 300 datagrams, sizes 1 to 1400, come back in order and intact with up to 32 of them in flight
// at once. The window keeps the burst within what the UDP sockets on the way (v2ray's among
// them) buffer while a busy machine schedules their readers late: a datagram lost there would
// be UDP working as it does, not a fault of the session.
TEST_P(V2RayUdp, BurstKeepsOrderAndContent) {
  constexpr int kCount = 300;
  constexpr std::size_t kWindow = 32;
  vmess::Client cl = client();
  auto failures = run_task([cl]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    UdpPeer echo(ex, "127.0.0.1", true);
    auto s = co_await cl.DialUdp(echo.target(), 5s);
    if (!s.ok()) co_return "dial: " + s.error().text();
    std::vector<Bytes> sent;
    std::mt19937 rng(9);
    for (int i = 0; i < kCount; i++) {
      Bytes d = pattern(1 + rng() % 1400, unsigned(i));
      d[0] = uint8_t(i);  // numbers it; 'Z' would ask the echo server for an extra empty datagram
      if (d[0] == 'Z') d[0] = 0xFF;
      sent.push_back(d);
    }
    std::string failures;
    std::vector<Bytes> got;
    bool receiving = true;
    auto sender = [&]() -> Task<void> {
      for (std::size_t i = 0; i < sent.size(); i++) {
        while (receiving && i >= got.size() + kWindow) co_await sleepFor(1ms);
        if (Error e = co_await (*s)->send(sent[i])) {
          failures += "send: " + e.text() + "\n";
          co_return;
        }
      }
    };
    auto receiver = [&]() -> Task<void> {
      while (got.size() < sent.size()) {
        auto r = co_await receiveWithin(**s, 5s);
        if (!r.ok()) {
          failures += "after " + std::to_string(got.size()) + " datagrams: " + r.error().text() + "\n";
          receiving = false;
          co_return;
        }
        got.push_back(std::move(*r));
      }
    };
    co_await (sender() && receiver());
    co_await (*s)->close();
    if (echo.received() != sent) failures += "the destination saw other datagrams or another order\n";
    if (got != sent) failures += "the datagrams came back changed or reordered\n";
    co_return failures;
  }());
  EXPECT_EQ(failures, "");
}

// A destination that never answers: a receive the caller bounds ends when its time is up, the
// datagram did reach the destination, and the session still sends and closes afterwards.
TEST_P(V2RayUdp, SilentDestinationLeavesReceiveToTheCallersBound) {
  vmess::Client cl = client();
  auto [failures, seen, waited] =
      run_task([cl]() -> Task<std::tuple<std::string, std::size_t, std::chrono::milliseconds>> {
        auto ex = co_await asio::this_coro::executor;
        UdpPeer silent(ex, "127.0.0.1", false);
        auto s = co_await cl.DialUdp(silent.target(), 5s);
        if (!s.ok()) co_return std::make_tuple("dial: " + s.error().text(), std::size_t(0), 0ms);
        std::string failures;
        Bytes d = pattern(100, 3);
        if (Error e = co_await (*s)->send(d)) failures += "send: " + e.text() + "\n";
        auto start = std::chrono::steady_clock::now();
        auto got = co_await receiveWithin(**s, 400ms);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (got.ok()) failures += "a silent destination answered\n";
        if (Error e = co_await (*s)->send(d)) failures += "send after the cancelled receive: " + e.text() + "\n";
        for (int i = 0; i < 200 && silent.received().size() < 2; i++) co_await sleepFor(10ms);
        co_await (*s)->close();
        co_return std::make_tuple(failures, silent.received().size(), waited);
      }());
  EXPECT_EQ(failures, "");
  EXPECT_EQ(seen, 2u);
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 2000ms);
}

// A datagram above the chunk limit is refused before anything is sent; the session goes on.
TEST_P(V2RayUdp, OversizedDatagramIsRefusedAndTheSessionGoesOn) {
  vmess::Client cl = client();
  auto [failures, seen] = run_task([cl]() -> Task<std::pair<std::string, std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    UdpPeer echo(ex, "127.0.0.1", true);
    auto s = co_await cl.DialUdp(echo.target(), 5s);
    if (!s.ok()) co_return std::make_pair("dial: " + s.error().text(), std::size_t(0));
    std::string failures;
    Error e = co_await (*s)->send(Bytes(vmess::kMaxDatagram + 1, 'x'));
    if (e.text() != "vmess: datagram too large: 8193 bytes (at most 8192)") failures += "oversized: " + e.text() + "\n";
    Bytes d = pattern(700, 5);
    if (Error e2 = co_await (*s)->send(d)) failures += "send: " + e2.text() + "\n";
    auto got = co_await receiveWithin(**s, 5s);
    if (!got.ok() || *got != d) failures += "after the refusal: " + got.error().text() + "\n";
    co_await (*s)->close();
    co_return std::make_pair(failures, echo.received().size());
  }());
  EXPECT_EQ(failures, "");
  EXPECT_EQ(seen, 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, V2RayUdp,
                         ::testing::Values(Mode{0, "chacha20-poly1305"}, Mode{0, "aes-128-gcm"}, Mode{0, "none"},
                                           Mode{4, "chacha20-poly1305"}, Mode{4, "aes-128-gcm"}, Mode{4, "none"}),
                         modeName);

}  // namespace
