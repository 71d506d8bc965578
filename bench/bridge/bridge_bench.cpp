// Throughput of the broker path against v2ray's VMess on the same machine, and how evenly 100
// streams share one bridge session.
//
//   broker: bench thread --obfs+mux--> varkel-lab bridge (exit) --TCP--> sink
//   vmess:  bench thread --SOCKS5--> v2ray client --VMess--> v2ray server --freedom--> sink
//
// Single stream: each transfer uploads the same bytes through one stream (or one SOCKS
// connection) and ends with a half-close; it is done when the sink has read to the end. Best of
// the rounds on each side; the ratio is broker/vmess. Beside throughput it prints the CPU time
// each path's own programs spent per GB (broker: this thread as the client, and the bridge
// process; VMess: the two v2ray processes), which depends less on what else the machine runs.
// Parallel: 100 streams on one session write as fast as they can for a fixed window; the sink
// counts what each one delivered in that window. Prints min, mean and max per stream and the
// spread (max - min) / max.
//
// Usage: bridge_bench [--mib N] [--rounds R] [--security NAME] [--streams K] [--seconds T]
// Bounded: with the defaults it runs well under two minutes.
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

Task<Result<ConnPtr>> socks_connect(uint16_t socks_port, uint16_t target_port) {
  auto c = co_await dialTCP("127.0.0.1", socks_port);
  if (!c.ok()) co_return c.error();
  ConnPtr conn = *c;
  uint8_t hello[3] = {5, 1, 0};
  co_await conn->write(hello);
  uint8_t reply[2];
  if (Error e = co_await readFull(*conn, reply)) co_return e;
  uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 0};
  putBe16(req + 8, target_port);
  co_await conn->write(req);
  uint8_t rep[10];
  if (Error e = co_await readFull(*conn, rep)) co_return e;
  if (rep[1] != 0) co_return Error("socks: connect refused");
  co_return conn;
}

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

struct Transfer {
  double seconds = 0;
  std::string error;
};

// Uploads bytes through the connection dial makes; done when the sink has read to the end.
Task<Transfer> upload(std::function<Task<Result<ConnPtr>>()> dial, Sink* sink, uint64_t bytes) {
  Transfer t;
  auto ex = co_await asio::this_coro::executor;
  // The sink runs on its own thread; it wakes this loop through a timer cancelled here.
  auto ended = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
  auto got = std::make_shared<std::optional<uint64_t>>();
  sink->on_next_end([ex, ended, got](uint64_t n) {
    asio::post(ex, [ended, got, n] {
      *got = n;
      ended->cancel();
    });
  });
  auto c = co_await dial();
  if (!c.ok()) {
    t.error = c.error().text();
    co_return t;
  }
  ConnPtr conn = *c;
  Bytes buf(64 * 1024, 0xa5);
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t left = bytes; left > 0;) {
    std::size_t k = std::min<uint64_t>(left, buf.size());
    IoResult w = co_await conn->write(ByteSpan(buf).first(k));
    if (!w.ok()) {
      t.error = w.err.text();
      co_return t;
    }
    left -= k;
  }
  co_await conn->closeWrite();
  if (!*got) {
    ended->expires_after(60s);
    co_await ended->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!*got) {
    t.error = "the sink did not see the end of the upload";
    co_return t;
  }
  t.seconds = Secs(std::chrono::steady_clock::now() - t0).count();
  if (**got != bytes) t.error = "sink got " + std::to_string(**got) + " of " + std::to_string(bytes) + " bytes";
  co_await conn->close();
  co_return t;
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
  uint64_t mib = 256;
  int rounds = 3;
  int streams = 100;
  double seconds = 4;
  std::string security = "aes-128-gcm";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--security") security = argv[i + 1];
    else if (a == "--streams") streams = std::stoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::stod(argv[i + 1]);
  }
  if (!vt::v2ray_available()) {
    std::fprintf(stderr, "bridge_bench: %s is not installed\n", vt::kV2RayPath);
    return 2;
  }
  const uint64_t bytes = mib << 20;

  Sink sink;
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
                          dir.file("broker.key"), "--resolve", "sink.lab=127.0.0.1:" + std::to_string(sink.port())});
  if (!vt::wait_for_port(bridge_port)) {
    std::fprintf(stderr, "bridge_bench: the bridge did not start:\n%s", bridge.output().c_str());
    return 1;
  }
  uint16_t server_port = vt::free_port();
  uint16_t socks_port = vt::free_port();
  vt::V2RayUser user;
  user.id = kUUID;
  auto server = vt::V2Ray::start(vt::v2ray_vmess_server_config({{server_port, {user}}}), {server_port});
  auto client = vt::V2Ray::start(
      vt::v2ray_socks_client_config(socks_port, "127.0.0.1", server_port, kUUID, 0, security), {socks_port});

  protocol::ExitRoute route;
  route.hostname = "lab-exit";
  route.token.uid = 1;
  route.token.exp = lab::unix_now() + 3600;
  route.token.sig = signer->sign(route.token);
  const std::string route_text = route.EncodeTarget();

  std::printf(
      "bridge_bench: %llu MiB per transfer, best of %d rounds; VMess security %s; %d parallel streams for %.1f s\n",
      static_cast<unsigned long long>(mib), rounds, security.c_str(), streams, seconds);
  int status = 0;

  // One session for all single-stream rounds, as the client keeps one per bridge.
  double best[2] = {0, 0};
  // CPU seconds of the path's own programs over all rounds: [side][first, second program].
  double cpu[2][2] = {{0, 0}, {0, 0}};
  for (int side = 0; side < 2 && status == 0; side++) {
    for (int r = 0; r < rounds; r++) {
      // The path's own CPU: for the broker path this thread (client) and the bridge; for VMess
      // the two v2ray processes (this thread then only speaks plain TCP to the SOCKS port).
      auto path_cpu = [&] {
        return side == 0
                   ? std::array<double, 2>{thread_cpu().total(), process_cpu(bridge.pid()).total()}
                   : std::array<double, 2>{process_cpu(client->pid()).total(), process_cpu(server->pid()).total()};
      };
      auto cpu0 = path_cpu();
      Transfer t = run_on_this_thread([](int side, std::string bridge_addr, std::string route_text, Sink* sink,
                                         uint16_t socks_port, uint64_t bytes) -> Task<Transfer> {
        if (side == 1) {
          // Named, not a temporary: GCC 12 destroys converted temporaries passed to coroutines twice.
          std::function<Task<Result<ConnPtr>>()> dial = [socks_port, sink]() {
            return socks_connect(socks_port, sink->port());
          };
          co_return co_await upload(std::move(dial), sink, bytes);
        }
        auto c = co_await obfs::dialWithLocal(bridge_addr, "", 10s, obfs::Options());
        if (!c.ok()) {
          Transfer t;
          t.error = c.error().text();
          co_return t;
        }
        auto sess = mux::newSession(*c);
        std::function<Task<Result<ConnPtr>>()> dial = [sess, route_text]() {
          return open_exit(sess, route_text, "sink.lab:1");
        };
        Transfer t = co_await upload(std::move(dial), sink, bytes);
        sess->close();
        co_return t;
      }(side, bridge_addr, route_text, &sink, socks_port, bytes));
      if (!t.error.empty()) {
        std::fprintf(stderr, "bridge_bench: %s: %s\n", side == 0 ? "broker" : "vmess", t.error.c_str());
        status = 1;
        break;
      }
      auto cpu1 = path_cpu();
      for (int k = 0; k < 2; k++) cpu[side][k] += cpu1[k] - cpu0[k];
      if (best[side] == 0 || t.seconds < best[side]) best[side] = t.seconds;
    }
  }
  if (status == 0) {
    double rate[2] = {double(bytes) / best[0] / 1e6, double(bytes) / best[1] / 1e6};
    double gb = double(bytes) * rounds / 1e9;
    double total[2] = {cpu[0][0] + cpu[0][1], cpu[1][0] + cpu[1][1]};
    std::printf("single stream: broker path %.1f MB/s, CPU %.2f s/GB (client %.2f + bridge %.2f)\n", rate[0],
                total[0] / gb, cpu[0][0] / gb, cpu[0][1] / gb);
    std::printf("single stream: v2ray VMess %.1f MB/s, CPU %.2f s/GB (v2ray client %.2f + server %.2f)\n", rate[1],
                total[1] / gb, cpu[1][0] / gb, cpu[1][1] / gb);
    std::printf("ratio broker/vmess: throughput %.2fx (target >= 2x); CPU per GB %.2f\n", rate[0] / rate[1],
                total[0] / total[1]);
  }

  if (status == 0) {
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
