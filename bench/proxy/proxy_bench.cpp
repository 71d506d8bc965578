// The local proxies against plain loopback TCP, in the same run and on one thread (as in the
// client, where one `net` thread runs every proxy).
//
//   proxy_bench [idle connections, default 500] [MiB per throughput run, default 256]
//
// Memory: opens N connections through the SOCKS5 proxy and N through the HTTP proxy (CONNECT) to
// a local target, lets them go idle, and reports the heap each one costs beyond the same N plain
// client-target pairs (the reference): that is the proxy's own share, its accepted socket, its
// handler and relay, and its upstream socket. The target is at most 16 KiB per idle connection.
// Throughput: one bulk transfer client → target through each proxy and directly; MB/s and ratio.
// Everything shares one thread, and a proxied byte takes two socket hops (four copies through
// the kernel and their system calls) where a direct one takes one, so the ratio stays below 1/2
// however lean the relay is; it shows the relay's cost per byte.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/traffic/router.h"
#include "core/tunnel/exchanger.h"
#include "core/traffic/httpproxy.h"
#include "core/traffic/socks5.h"
#include "core/traffic/stats.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"

namespace {

using namespace varkel;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::size_t heapInUse() {
  malloc_trim(0);
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

std::shared_ptr<tcp::acceptor> listen(asio::io_context& io) {
  return std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

Task<void> sendAll(Conn& c, std::string_view s) {
  IoResult r = co_await c.write(asBytes(s));
  if (!r.ok()) throw std::runtime_error("write: " + r.err.text());
}

Task<std::string> recvExact(Conn& c, std::size_t n) {
  std::string s(n, '\0');
  Error err = co_await readFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  if (err) throw std::runtime_error("read: " + err.text());
  co_return s;
}

enum class Via { kDirect, kSocks, kHttp };

struct Ports {
  uint16_t socks, http, target;
};

// One client connection to the target, through the chosen proxy, handshake done; and the target's
// end of it.
struct Pair {
  ConnPtr client, server;
};

Task<Pair> open(Via via, Ports p, tcp::acceptor& target) {
  uint16_t port = via == Via::kDirect ? p.target : via == Via::kSocks ? p.socks : p.http;
  auto c = co_await dialTCP("127.0.0.1", port);
  if (!c.ok()) throw std::runtime_error("dial: " + c.error().text());
  ConnPtr client = *c;
  if (via == Via::kSocks) {
    std::string req = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    req.push_back(char(p.target >> 8));
    req.push_back(char(p.target & 0xff));
    co_await sendAll(*client, req);
  } else if (via == Via::kHttp) {
    co_await sendAll(*client, "CONNECT 127.0.0.1:" + std::to_string(p.target) + " HTTP/1.1\r\n\r\n");
  }
  auto s = co_await target.async_accept(asio::use_awaitable);
  if (via == Via::kSocks) (void)co_await recvExact(*client, 12);
  if (via == Via::kHttp) (void)co_await recvExact(*client, traffic::httpproxy::kReplyEstablished.size());
  ConnPtr server = std::make_shared<TcpConn>(std::move(s));
  // One round trip so the relay has run once and settled into its idle state.
  co_await sendAll(*client, "x");
  (void)co_await recvExact(*server, 1);
  co_await sendAll(*server, "y");
  (void)co_await recvExact(*client, 1);
  co_return Pair{client, server};
}

traffic::Router* g_router = nullptr;
traffic::Stats* g_st = nullptr;

// Waits until every proxy handler of the previous phase has ended, so its memory is not given
// back during the next measurement.
Task<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 1000 && (g_router->trackedConns() != 0 || g_st->active != 0); ++i) {
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
}

Task<double> idleBytesPer(Via via, Ports p, tcp::acceptor& target, int n) {
  std::vector<Pair> pairs;
  pairs.reserve(n);
  std::size_t before = heapInUse();
  for (int i = 0; i < n; ++i) pairs.push_back(co_await open(via, p, target));
  std::size_t after = heapInUse();
  for (auto& pr : pairs) {
    (void)co_await pr.client->close();
    (void)co_await pr.server->close();
  }
  pairs.clear();
  co_await settle();
  co_return (double(after) - double(before)) / n;
}

Task<double> throughput(Via via, Ports p, tcp::acceptor& target, std::size_t mib) {
  Pair pr = co_await open(via, p, target);
  std::size_t total = mib << 20;
  auto start = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  // The reader below finishes only once the sender has written everything.
  asio::co_spawn(
      ex,
      [](ConnPtr c, std::size_t total) -> Task<void> {
        std::vector<uint8_t> buf(64 << 10, 0x5a);
        for (std::size_t sent = 0; sent < total; sent += buf.size()) {
          IoResult r = co_await c->write(buf);
          if (!r.ok()) throw std::runtime_error("write: " + r.err.text());
        }
      }(pr.client, total),
      asio::detached);
  std::vector<uint8_t> buf(64 << 10);
  for (std::size_t got = 0; got < total;) {
    IoResult r = co_await pr.server->read(buf);
    if (!r.ok()) throw std::runtime_error("read: " + r.err.text());
    got += r.n;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)co_await pr.client->close();
  (void)co_await pr.server->close();
  co_return double(total) / 1e6 / secs;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 500;
  std::size_t mib = argc > 2 ? std::size_t(std::atoi(argv[2])) : 256;
  // Four descriptors per proxied connection, all in this process.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < rlim_t(4 * n + 64)) n = int((rl.rlim_cur - 64) / 4);
  }

  asio::thread_pool blocking(1);
  config::Config cfg;
  tunnel::Exchanger ex(cfg, blocking, [](std::string_view) {});
  traffic::Stats st;
  traffic::Router router(ex);
  g_router = &router;
  g_st = &st;
  asio::io_context io;
  auto socksL = listen(io), httpL = listen(io), targetL = listen(io);
  auto conns = std::make_shared<TaskScope>();
  asio::co_spawn(io, serveSocks(socksL, router, st, conns), asio::detached);
  asio::co_spawn(io, serveHTTPProxy(httpL, router, st, conns), asio::detached);
  Ports ports{socksL->local_endpoint().port(), httpL->local_endpoint().port(), targetL->local_endpoint().port()};

  auto fut = asio::co_spawn(
      io,
      [&]() -> Task<int> {
        // Warm-up: first connections pay for one-time allocations (pools, resolver, tables).
        (void)co_await idleBytesPer(Via::kDirect, ports, *targetL, 20);
        (void)co_await idleBytesPer(Via::kSocks, ports, *targetL, 20);
        (void)co_await idleBytesPer(Via::kHttp, ports, *targetL, 20);

        double direct = co_await idleBytesPer(Via::kDirect, ports, *targetL, n);
        double socks = co_await idleBytesPer(Via::kSocks, ports, *targetL, n);
        double http = co_await idleBytesPer(Via::kHttp, ports, *targetL, n);
        std::printf("idle connections: %d each\n", n);
        std::printf("  reference, plain client-target pair: %8.0f heap bytes per connection\n", direct);
        std::printf(
            "  through SOCKS5:                      %8.0f  (proxy's share %6.0f B = %.2f of the 16 KiB target)\n",
            socks, socks - direct, (socks - direct) / 16384.0);
        std::printf(
            "  through HTTP CONNECT:                %8.0f  (proxy's share %6.0f B = %.2f of the 16 KiB target)\n", http,
            http - direct, (http - direct) / 16384.0);

        double d = co_await throughput(Via::kDirect, ports, *targetL, mib);
        double s = co_await throughput(Via::kSocks, ports, *targetL, mib);
        double h = co_await throughput(Via::kHttp, ports, *targetL, mib);
        std::printf("throughput, %zu MiB client -> target, one thread:\n", mib);
        std::printf("  reference, plain TCP: %8.0f MB/s\n", d);
        std::printf("  through SOCKS5:       %8.0f MB/s  (ratio %.2f)\n", s, s / d);
        std::printf("  through HTTP CONNECT: %8.0f MB/s  (ratio %.2f)\n", h, h / d);
        co_return 0;
      }(),
      asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io.run_one_for(std::chrono::milliseconds(100));
  int rc = fut.get();
  socksL->close();
  httpL->close();
  return rc;
}
