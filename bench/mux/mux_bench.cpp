// Multiplexer throughput over loopback TCP, against plain TCP on the same loopback in the same run.
// Everything runs on one thread, as in the client (both ends share it, for the reference too).
//
//   mux_bench [seconds per phase, default 3]
//
// Prints MB/s (wall clock and per CPU second) of plain TCP, of one stream, of 100 parallel streams
// (with the spread between the fastest and the slowest stream), the ratios to plain TCP, and heap
// allocations per 32 KiB frame. The optional second argument, "tcp", "one" or "many", runs only
// that mux phase (plain TCP always runs, as the reference).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "lib/base/tcp.h"
#include "lib/mux/mux.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace varkel;
using asio::ip::tcp;
using std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 << 10;
constexpr int kParallel = 100;

struct TcpPair {
  std::shared_ptr<TcpConn> a, b;
};

Task<TcpPair> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket s1(ex);
  co_await s1.async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket s2 = co_await acc.async_accept(asio::use_awaitable);
  s1.set_option(tcp::no_delay(true));
  s2.set_option(tcp::no_delay(true));
  co_return TcpPair{std::make_shared<TcpConn>(std::move(s1)), std::make_shared<TcpConn>(std::move(s2))};
}

// Shared by the writers and readers of one phase.
struct Phase {
  bool stop = false;
  std::vector<uint64_t> received;  // per stream, counted until stop
  int running = 0;
};

Task<void> writer(ConnPtr c, std::shared_ptr<Phase> ph) {
  std::vector<uint8_t> buf(kChunk, 0x5a);
  while (!ph->stop) {
    IoResult w = co_await c->write(buf);
    if (!w.ok()) break;
  }
  co_await c->closeWrite();
}

Task<void> reader(ConnPtr c, std::shared_ptr<Phase> ph, std::size_t slot) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    IoResult r = co_await c->read(buf);
    if (!r.ok()) break;
    if (!ph->stop) ph->received[slot] += r.n;
  }
  ph->running--;
}

Task<void> stop_after(std::shared_ptr<Phase> ph, double seconds) {
  asio::steady_timer t(co_await asio::this_coro::executor,
                       std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(seconds)));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  ph->stop = true;
}

Task<void> wait_readers(std::shared_ptr<Phase> ph) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (ph->running > 0) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

double mbps(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

// CPU seconds (user + system) used by this process so far: on a busy machine, bytes per CPU
// second compare the phases better than bytes per wall-clock second.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Rate {
  double wall = 0;  // MB/s
  double cpu = 0;   // MB per CPU second
};

Task<Rate> plain_tcp(double seconds) {
  auto ex = co_await asio::this_coro::executor;
  double cpu0 = cpu_seconds();
  auto p = co_await tcp_pair();
  auto ph = std::make_shared<Phase>();
  ph->received.assign(1, 0);
  ph->running = 1;
  asio::co_spawn(ex, reader(p.b, ph, 0), asio::detached);
  asio::co_spawn(ex, writer(p.a, ph), asio::detached);
  co_await stop_after(ph, seconds);
  double cpu = cpu_seconds() - cpu0;
  co_await wait_readers(ph);
  co_return Rate{mbps(ph->received[0], seconds), static_cast<double>(ph->received[0]) / cpu / 1e6};
}

// The accepting session's handler: count into the slot named by the target.
mux::Handler counting_handler(std::shared_ptr<Phase> ph) {
  return [ph](mux::StreamPtr st) -> Task<void> {
    // Captures live in the session's copy of the handler for as long as this runs.
    co_await reader(st, ph, std::stoul(st->target()));
    co_await st->close();
  };
}

struct MuxResult {
  std::vector<uint64_t> received;
  double allocs_per_frame = 0;
  double cpu = 0;  // CPU seconds of the timed part
};

Task<MuxResult> mux_streams(int n, double seconds) {
  auto ex = co_await asio::this_coro::executor;
  auto p = co_await tcp_pair();
  auto ph = std::make_shared<Phase>();
  ph->received.assign(static_cast<std::size_t>(n), 0);
  ph->running = n;
  auto server = mux::newSession(p.b, counting_handler(ph));
  auto client = mux::newSession(p.a);
  std::vector<mux::StreamPtr> streams;
  for (int i = 0; i < n; i++) {
    auto st = co_await client->open(std::to_string(i));
    if (!st.ok()) {
      std::fprintf(stderr, "open: %s\n", st.error().text().c_str());
      std::exit(1);
    }
    streams.push_back(*st);
  }
  uint64_t allocs_before = g_allocs.load();
  double cpu0 = cpu_seconds();
  for (auto& st : streams) asio::co_spawn(ex, writer(st, ph), asio::detached);
  co_await stop_after(ph, seconds);
  uint64_t allocs = g_allocs.load() - allocs_before;
  MuxResult out;
  out.cpu = cpu_seconds() - cpu0;
  out.received = ph->received;
  uint64_t total = 0;
  for (auto b : out.received) total += b;
  out.allocs_per_frame = static_cast<double>(allocs) / (static_cast<double>(total) / mux::kMaxPayload);
  co_await wait_readers(ph);
  for (auto& st : streams) co_await st->close();
  client->close();
  server->close();
  co_return out;
}

Task<void> one_stream(double seconds, Rate tcp) {
  MuxResult one = co_await mux_streams(1, seconds);
  Rate r1{mbps(one.received[0], seconds), static_cast<double>(one.received[0]) / one.cpu / 1e6};
  std::printf("mux, one stream:             %8.1f MB/s   %8.1f MB per CPU second   (%.2f / %.2f of plain TCP)\n",
              r1.wall, r1.cpu, r1.wall / tcp.wall, r1.cpu / tcp.cpu);
  std::printf("  heap allocations per 32 KiB frame, both ends: %.2f\n", one.allocs_per_frame);
}

Task<void> bench(double seconds, std::string only) {
  Rate tcp = co_await plain_tcp(seconds);
  std::printf("plain TCP, one connection:   %8.1f MB/s   %8.1f MB per CPU second\n", tcp.wall, tcp.cpu);
  if (only == "tcp") co_return;

  if (only != "many") co_await one_stream(seconds, tcp);
  if (only == "one") co_return;

  MuxResult many = co_await mux_streams(kParallel, seconds);
  uint64_t total = 0;
  for (auto b : many.received) total += b;
  auto [mn, mx] = std::minmax_element(many.received.begin(), many.received.end());
  Rate rn{mbps(total, seconds), static_cast<double>(total) / many.cpu / 1e6};
  std::printf("mux, %d parallel streams:   %8.1f MB/s   %8.1f MB per CPU second   (%.2f / %.2f of plain TCP)\n",
              kParallel, rn.wall, rn.cpu, rn.wall / tcp.wall, rn.cpu / tcp.cpu);
  std::printf("  per stream: slowest %.2f MB/s, fastest %.2f MB/s, spread (fastest-slowest)/fastest %.1f %%\n",
              mbps(*mn, seconds), mbps(*mx, seconds),
              *mx ? 100.0 * static_cast<double>(*mx - *mn) / static_cast<double>(*mx) : 0.0);
  std::printf("  heap allocations per 32 KiB frame, both ends: %.2f\n", many.allocs_per_frame);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0 || seconds > 15) {
    std::fprintf(stderr, "usage: mux_bench [seconds per phase, 0 < s <= 15]\n");
    return 2;
  }
  asio::io_context io(1);
  bool ok = false;
  std::string only = argc > 2 ? argv[2] : "";
  asio::co_spawn(io, bench(seconds, only), [&](std::exception_ptr e) {
    ok = !e;
    if (e) std::fprintf(stderr, "benchmark failed\n");
  });
  io.run();
  return ok ? 0 : 1;
}
