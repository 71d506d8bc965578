// UDP flows of global mode in the network-namespace rig (netns_rig.h): a TUN runner of this test's
// own runs on a thread that joined the client namespace, with a direct opener whose sockets are
// pinned to the client's physical link, and a plain UDP client in that namespace (probe.py) talks
// to the world's UDP echo. With UDP switched on the echo answers, over IPv4 and IPv6, long
// datagrams and replies included; switched off, nothing answers and nothing reaches the world.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/traffic/udp_associate.h"
#include "core/tun/tun_runner.h"
#include "platform/bind_device.h"
#include "tests/support/support.h"
#include "tests/tun/netns_rig.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

// An io_context run by a thread inside a network namespace; the blocking pool is made by that
// thread, so its threads are in the namespace too.
class NamespaceLoop {
 public:
  bool start(const std::string& ns, std::string& why) {
    std::promise<std::string> joined;
    auto ready = joined.get_future();
    thread_ = std::thread([this, ns, &joined] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        joined.set_value(std::string("join ") + ns + ": " + std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      pool = std::make_unique<asio::thread_pool>(2);
      joined.set_value("");
      io.run();
    });
    why = ready.get();
    return why.empty();
  }
  template <class T>
  T run(Task<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }
  template <class F>
  auto onLoop(F f) {
    std::packaged_task<decltype(f())()> t(std::move(f));
    auto fut = t.get_future();
    asio::post(io, [&t] { t(); });
    return fut.get();
  }
  void stop() {
    work_.reset();
    io.stop();
    if (thread_.joinable()) thread_.join();
    if (pool) pool->join();
  }
  ~NamespaceLoop() { stop(); }

  asio::io_context io;
  std::unique_ptr<asio::thread_pool> pool;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::thread thread_;
};

// What the opener was asked for, from the loop's thread.
struct Opens {
  std::mutex mu;
  std::vector<std::string> targets;
};

Task<Result<std::unique_ptr<traffic::UdpUpstream>>> openDirect(std::shared_ptr<Opens> opens, std::string host,
                                                               uint16_t port, std::string target) {
  {
    std::lock_guard<std::mutex> l(opens->mu);
    opens->targets.push_back(target);
  }
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) co_return Error("not an address: " + host);
  // Out of the client's physical link, as the router's direct path in global mode leaves.
  const std::string local = ip.is_v4() ? kClientPhys : kClientPhys6;
  co_return traffic::openDirectUdp(ex, asio::ip::udp::endpoint(ip, port), local,
                                   [local](int fd) { return platform::bindToAddressDevice(fd, local); });
}

Task<Error> refuseTcp(ConnPtr flow, std::string) {
  (void)co_await flow->close();
  co_return Error();
}

class GlobalModeUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "global mode needs root (network namespaces, /dev/net/tun)";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    if (::access(kIP, X_OK) != 0) GTEST_SKIP() << "iproute2 is not installed";
    // The adapter's DNS server is never handed to the host's systemd-resolved.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/varkel-test-bus", 1);
    rig = std::make_unique<Rig>();
    std::string why;
    if (!rig->setup(why)) GTEST_SKIP() << "cannot make network namespaces here: " << why;
    world = Process::start(rig->in(rig->world, {"/usr/bin/python3", scripts() + "/world.py"}));
    ASSERT_TRUE(wait_until([&] { return world.output().find("ready") != std::string::npos; }, 15s)) << world.output();
    ASSERT_TRUE(loop.start(rig->client, why)) << why;
  }

  void startRunner(bool udp) {
    tun::TunOptions opts;
    opts.udp = udp;
    auto o = opens;
    opts.udpOpener = [o](std::string h, uint16_t p, std::string t) {
      return openDirect(o, std::move(h), p, std::move(t));
    };
    auto u = up;
    auto d = down;
    opts.udpCount = [u, d](uint64_t a, uint64_t b) {
      *u += a;
      *d += b;
    };
    auto r = loop.run(tun::TunRunner::Start(loop.io.get_executor(), *loop.pool, "127.0.0.1:1", refuseTcp,
                                            "203.0.113.53:53", "vkp", opts));
    ASSERT_TRUE(r.ok()) << r.error().text();
    runner = *r;
  }

  void TearDown() override {
    if (runner) {
      auto r = runner;
      loop.run([](std::shared_ptr<tun::TunRunner> r) -> Task<void> { co_await r->Stop(); }(r));
      runner.reset();
    }
    loop.stop();
    world = Process();
    if (rig) rig->teardown();
  }

  std::string probe(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", scripts() + "/probe.py"});
    std::string out = run(rig->in(rig->client, args), nullptr, 120s);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::size_t worldGot() {
    std::string out = world.output();
    std::size_t n = 0;
    for (std::size_t at = out.find("udp5000 got"); at != std::string::npos; at = out.find("udp5000 got", at + 1)) ++n;
    return n;
  }
  tun::UdpFlowCounters counters() {
    auto r = runner;
    return loop.onLoop([r] { return r->udpCounters(); });
  }

  std::unique_ptr<Rig> rig;
  Process world;
  NamespaceLoop loop;
  std::shared_ptr<tun::TunRunner> runner;
  std::shared_ptr<Opens> opens = std::make_shared<Opens>();
  std::shared_ptr<std::atomic<uint64_t>> up = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> down = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace

TEST_F(GlobalModeUdp, EchoAnswersOnlyWhileUdpIsSwitchedOn) {
  startRunner(false);
  // Off: the datagram is dropped at the adapter; the world sees nothing.
  EXPECT_EQ(probe({"udpecho", "203.0.113.80", "5000", "64"}), "timeout");
  EXPECT_EQ(worldGot(), 0u) << world.output();

  runner->setUdp(true);
  // Datagrams up to what fits the adapter's MTU and longer ones, which the client's kernel cuts
  // into fragments for the adapter and the runner puts together again; replies longer than the
  // MTU come back as IPv4 fragments of it (3000 bytes as three, 60000 as 44), which the client's
  // kernel reassembles.
  EXPECT_EQ(probe({"udpecho", "203.0.113.80", "5000", "0", "1", "1372", "3000", "b60000"}),
            "echo 0 echo 1 echo 1372 echo 3000 echo 60000");
  std::string seen = world.output();
  EXPECT_NE(seen.find("udp5000 got 1372 from 203.0.113.2"), std::string::npos) << seen;
  EXPECT_NE(seen.find("udp5000 got 3000 from 203.0.113.2"), std::string::npos) << seen;  // whole again
  auto c = counters();
  EXPECT_EQ(c.flowsOpened, 1u);  // one source socket, one destination: one flow
  EXPECT_EQ(c.fragmentedReplies, 2u);
  EXPECT_EQ(*up, 0u + 1 + 1372 + 3000 + 9);
  EXPECT_EQ(*down, 0u + 1 + 1372 + 3000 + 60000);
  // DNS is the resolver's, never a flow (the resolver's proxy is closed here: no answer).
  probe({"dns", "203.0.113.53", "site.test", "1", "udp"});
  {
    std::lock_guard<std::mutex> l(opens->mu);
    EXPECT_EQ(opens->targets, (std::vector<std::string>{"203.0.113.80:5000"}));
  }
  EXPECT_EQ(world.output().find("dns site.test"), std::string::npos) << world.output();

  if (rig->v6) {
    // IPv6: up to what fits the MTU; a longer reply is dropped and counted.
    EXPECT_EQ(probe({"udpecho", "2001:db8:80::80", "5000", "5", "1352", "b1353"}), "echo 5 echo 1352 timeout");
    EXPECT_NE(world.output().find("udp5000 got 5 from 2001:db8:1::2"), std::string::npos) << world.output();
    EXPECT_EQ(counters().droppedOversize, 1u);
  } else {
    std::cout << "no IPv6 in the network namespaces here: the IPv6 half is not checked\n";
  }

  // Off again: open flows end at once and new datagrams are dropped.
  runner->setUdp(false);
  std::size_t before = worldGot();
  EXPECT_EQ(probe({"udpecho", "203.0.113.80", "5000", "64"}), "timeout");
  EXPECT_EQ(probe({"udpecho", "2001:db8:80::80", "5000", "64"}), "timeout");
  EXPECT_EQ(worldGot(), before) << world.output();
  EXPECT_EQ(loop.onLoop([r = runner] { return r->udpFlowCount(); }), 0u);
}

TEST_F(GlobalModeUdp, EachSourceIsAFlowOfItsOwnUntilFlowsAreClosed) {
  startRunner(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probe({"udpecho", "203.0.113.80", "5000", "100"}), "echo 100");
  EXPECT_EQ(counters().flowsOpened, 3u);  // three client sockets, three source ports
  EXPECT_EQ(loop.onLoop([r = runner] { return r->udpFlowCount(); }), 3u);
  EXPECT_EQ(worldGot(), 3u);
  // Closed at once (routing changed): the next datagram of a pair opens a new upstream.
  runner->closeUdpFlows();
  EXPECT_EQ(loop.onLoop([r = runner] { return r->udpFlowCount(); }), 0u);
  EXPECT_EQ(probe({"udpecho", "203.0.113.80", "5000", "100"}), "echo 100");
  EXPECT_EQ(counters().flowsOpened, 4u);
}
