// The broker path against v2ray's VMess, process against process, and how evenly 100 streams
// share one bridge session.
//
//   broker: bench --SOCKS5--> varkel-client --obfs+mux--> varkel-lab bridge (exit) --TCP--> target
//   vmess:  bench --SOCKS5--> v2ray client  --VMess-->    v2ray server --freedom-->     target
//
// Throughput: varkel-client connected on the broker path (a lab broker granting the bridge)
// against v2ray's client, 1 and 8 flows, both directions, timed to the last byte with the
// end-of-stream delay apart, alternated, medians; client processes pinned to the client cores,
// the bridge and the v2ray server to the server cores. CPU per GB from each client's own counters;
// "servers" is the bridge's and the v2ray server's time together (only one of them works per run).
// Fairness (in process): 100 streams on one session write as fast as they can for a fixed window;
// the sink counts what each one delivered. Prints min, mean and max per stream and the spread.
//
// Usage: bridge_bench [--full] [--mib N] [--rounds R] [--security NAME] [--streams K] [--seconds T]
//                     [--parts throughput,fairness] [--client-cpus L] [--server-cpus L] [--load-cpus L]
// Short by default (64 MiB, one round, seconds); --full: 256 MiB, medians of 5.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <optional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "bench/common/varkel_client.h"
#include "lib/base/bytes.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"
#include "lib/mux/mux.h"
#include "lib/obfs/obfs.h"
#include "lib/protocol/protocol.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"
#include "tools/lab/lab.h"

using namespace varkel;
using namespace std::chrono_literals;
using asio::ip::tcp;
namespace vt = varkel::testing;
using Secs = std::chrono::duration<double>;

namespace {

const char* kUUID = "5b1c0d7e-93a2-4f1e-8c64-2d7f0e9ab315";
const char* kHost = "bench.example";

using varkel::bench::process_cpu;
using varkel::bench::thread_cpu;

// Reads every connection to its end on a thread of its own, counting bytes per connection.
class Sink {
 public:
  Sink() : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Sink() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }

  // Calls done (on the sink's thread) with the byte count of the next connection to reach its end.
  void on_next_end(std::function<void(uint64_t)> done) {
    std::lock_guard<std::mutex> l(mu_);
    end_ = std::move(done);
  }
  // Forgets earlier connections; counters of the ones that come next.
  void reset_counters() {
    std::lock_guard<std::mutex> l(mu_);
    counters_.clear();
  }
  std::vector<uint64_t> snapshot() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<uint64_t> out;
    for (auto& c : counters_) out.push_back(c->load(std::memory_order_relaxed));
    return out;
  }

 private:
  Task<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto counter = std::make_shared<std::atomic<uint64_t>>(0);
      {
        std::lock_guard<std::mutex> l(mu_);
        counters_.push_back(counter);
      }
      asio::co_spawn(io_, serve(std::make_shared<TcpConn>(std::move(sock)), counter), asio::detached);
    }
  }
  Task<void> serve(std::shared_ptr<TcpConn> c, std::shared_ptr<std::atomic<uint64_t>> counter) {
    Bytes buf(256 * 1024);
    for (;;) {
      IoResult r = co_await c->read(buf);
      if (!r.ok()) break;
      counter->fetch_add(r.n, std::memory_order_relaxed);
    }
    co_await c->close();
    std::function<void(uint64_t)> done;
    {
      std::lock_guard<std::mutex> l(mu_);
      done = std::exchange(end_, nullptr);
    }
    if (done) done(counter->load());
  }

  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<std::atomic<uint64_t>>> counters_;
  std::function<void(uint64_t)> end_;
};

// The client's exit handshake on a new stream.
Task<Result<ConnPtr>> open_exit(mux::SessionPtr sess, std::string route, std::string target) {
  auto st = co_await sess->openTimeout(route, 10s);
  if (!st.ok()) co_return st.error();
  mux::StreamPtr s = *st;
  std::string line = target + "\n";
  if (auto w = co_await s->write(asBytes(line)); !w.ok()) co_return w.err;
  s->setReadDeadline(Clock::now() + 10s);
  uint8_t status = 0xff;
  auto r = co_await s->read(MutableByteSpan(&status, 1));
  s->setReadDeadline(kNoDeadline);
  if (!r.ok()) co_return wrap("exit handshake: ", r.err);
  if (status != 0) co_return Error("exit refused: dial target failed");
  co_return ConnPtr(s);
}

struct Fairness {
  std::vector<uint64_t> per_stream;
  std::string error;
};

Task<Fairness> parallel(std::string bridge, std::string route, std::string target, Sink* sink, int streams,
                        double seconds) {
  Fairness f;
  auto c = co_await obfs::dialWithLocal(bridge, "", 10s, obfs::Options());
  if (!c.ok()) {
    f.error = c.error().text();
    co_return f;
  }
  auto sess = mux::newSession(*c);
  sink->reset_counters();
  std::vector<ConnPtr> conns;
  for (int i = 0; i < streams; i++) {
    auto s = co_await open_exit(sess, route, target);
    if (!s.ok()) {
      f.error = s.error().text();
      sess->close();
      co_return f;
    }
    conns.push_back(*s);
  }
  auto ex = co_await asio::this_coro::executor;
  auto writer = [](ConnPtr s) -> Task<void> {
    Bytes buf(64 * 1024, 0x5c);
    while ((co_await s->write(buf)).ok()) {}
  };
  for (auto& s : conns) asio::co_spawn(ex, writer(s), asio::detached);
  co_await sleepFor(500ms);  // every stream past its first credit window
  auto before = sink->snapshot();
  co_await sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(Secs(seconds)));
  auto after = sink->snapshot();
  sess->close();
  for (auto& s : conns) co_await s->close();
  if (before.size() != static_cast<std::size_t>(streams) || after.size() != before.size()) {
    f.error = "sink saw " + std::to_string(after.size()) + " connections, want " + std::to_string(streams);
    co_return f;
  }
  for (std::size_t i = 0; i < after.size(); i++) f.per_stream.push_back(after[i] - before[i]);
  co_return f;
}

template <class T>
T run_on_this_thread(Task<T> task) {
  asio::io_context io(1);
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 64;
  int rounds = 1;
  std::string parts = "throughput,fairness";
  int streams = 100;
  double seconds = 4;
  std::string security = "aes-128-gcm";
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--full") {
      mib = 256;
      rounds = 5;
    }
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--full") i--;  // a flag without a value
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--security") security = argv[i + 1];
    else if (a == "--streams") streams = std::stoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    else if (a == "--parts") parts = argv[i + 1];
  }
  if (!vt::v2ray_available()) {
    std::fprintf(stderr, "bridge_bench: %s is not installed\n", vt::kV2RayPath);
    return 2;
  }
  const uint64_t bytes = mib << 20;

  Sink sink;
  bench::Target target;
  vt::TempDir dir;
  auto signer = lab::TokenSigner::load_or_create(dir.file("broker.key"));
  if (!signer.ok()) {
    std::fprintf(stderr, "bridge_bench: %s\n", signer.error().text().c_str());
    return 1;
  }
  uint16_t bridge_port = vt::free_port();
  const std::string bridge_addr = "127.0.0.1:" + std::to_string(bridge_port);
  auto bridge =
      vt::Process::start({vt::bin_path("varkel-lab"), "bridge", "--listen", bridge_addr, "--key-file",
                          dir.file("broker.key"), "--resolve", "sink.lab=127.0.0.1:" + std::to_string(sink.port()),
                          "--resolve", std::string(kHost) + "=127.0.0.1:" + std::to_string(target.port())});
  if (!vt::wait_for_port(bridge_port)) {
    std::fprintf(stderr, "bridge_bench: the bridge did not start:\n%s", bridge.output().c_str());
    return 1;
  }
  uint16_t server_port = vt::free_port();
  uint16_t socks_port = vt::free_port();
  vt::V2RayUser user;
  user.id = kUUID;
  std::map<std::string, std::string> redirects{{kHost, "127.0.0.1:" + std::to_string(target.port())}};
  auto server = vt::V2Ray::start(vt::v2ray_loopback_node_config(server_port, {user}, redirects), {server_port});
  auto client = vt::V2Ray::start(
      vt::v2ray_socks_client_config(socks_port, "127.0.0.1", server_port, kUUID, 0, security), {socks_port});

  protocol::ExitRoute route;
  route.hostname = "lab-exit";
  route.token.uid = 1;
  route.token.exp = lab::unix_now() + 3600;
  route.token.sig = signer->sign(route.token);
  const std::string route_text = route.EncodeTarget();

  std::printf(
      "bridge_bench: %llu MiB per case, median of %d round(s); VMess security %s; %d parallel streams for %.1f s\n",
      static_cast<unsigned long long>(mib), rounds, security.c_str(), streams, seconds);
  int status = 0;

  // Process against process: varkel-client on the broker path (the lab broker grants the bridge
  // above) with its SOCKS5 hop, against v2ray's client through the v2ray server, alternated.
  if (status == 0 && parts.find("throughput") != std::string::npos) {
    try {
      bench::Cores cores = bench::Cores::pick(argc, argv);
      bench::pin_process(getpid(), cores.load);
      for (int pid : {bridge.pid(), server->pid()}) bench::pin_process(pid, cores.server);
      bench::ClientSetup setup;
      setup.key_file = dir.file("broker.key");
      setup.bridges = {"b1=" + bridge_addr};
      bench::VarkelClient ours(setup);
      for (int pid : {ours.pid(), client->pid()}) bench::pin_process(pid, cores.client);
      const uint16_t tport = target.port();
      auto via = [tport](uint16_t socks) -> bench::Dial {
        return [socks, tport]() -> Task<Result<ConnPtr>> { return bench::socks_connect(socks, kHost, tport); };
      };
      std::vector<bench::Side> sides = {{"broker", via(ours.socks_port()), ours.pid()},
                                        {"v2ray", via(socks_port), client->pid()}};
      std::printf("throughput: %s\n", cores.text().c_str());
      bench::print_compare_header();
      for (int nflows : {1, 8}) {
        for (bool up : {false, true}) {
          std::string label = std::string(up ? "up " : "down ") + std::to_string(nflows) + "fl";
          auto got = bench::compare(label, sides, target, up, bytes, nflows, rounds, {bridge.pid(), server->pid()});
          if (!got[0].error.empty() || !got[1].error.empty()) status = 1;
        }
      }
      std::printf("(one bridge session is one TCP connection: every flow of the broker path shares it)\n");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bridge_bench: %s\n", e.what());
      status = 1;
    }
  }

  if (status == 0 && parts.find("fairness") != std::string::npos) {
    Fairness f = run_on_this_thread(parallel(bridge_addr, route_text, "sink.lab:1", &sink, streams, seconds));
    if (!f.error.empty()) {
      std::fprintf(stderr, "bridge_bench: parallel: %s\n", f.error.c_str());
      status = 1;
    } else {
      auto [mn, mx] = std::minmax_element(f.per_stream.begin(), f.per_stream.end());
      double total = std::accumulate(f.per_stream.begin(), f.per_stream.end(), 0.0);
      double mean = total / double(f.per_stream.size());
      std::printf(
          "parallel: %zu streams on one session, %.1f MB/s together; per stream min %.2f, mean %.2f, max %.2f MB/s\n",
          f.per_stream.size(), total / seconds / 1e6, double(*mn) / seconds / 1e6, mean / seconds / 1e6,
          double(*mx) / seconds / 1e6);
      double spread = *mx > 0 ? double(*mx - *mn) / double(*mx) : 1.0;
      std::printf("parallel spread (max - min) / max: %.1f %% (target <= 20 %%)\n", spread * 100);
    }
  }
  client->stop();
  server->stop();
  bridge.stop();
  return status;
}
