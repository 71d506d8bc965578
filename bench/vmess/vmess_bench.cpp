// Throughput and CPU cost of our VMess client against v2ray's own client, both through the same
// v2ray server on loopback (VMess AEAD header, one security per run).
//
//   ours:  bench thread --VMess--> v2ray server --freedom--> target
//   v2ray: bench thread --SOCKS5--> v2ray client --VMess--> v2ray server --freedom--> target
//
// Each transfer moves the same bytes up (client to target) or down (target to client). CPU is the
// bench client thread's own time for ours (CLOCK_THREAD_CPUTIME_ID) and the v2ray client process's
// user+system time (/proc/<pid>/stat) for v2ray. Prints MB/s, the ratio ours/v2ray and CPU
// seconds per GB for each side. "app CPU" is the bench thread's own time: for ours the same as the
// client's, for v2ray the cost of plain TCP to the SOCKS port (a floor for any client's socket work).
// "server CPU" is the shared v2ray server's time: where it nears the wall time of the cores it can
// use, the server, not the client, bounds the throughput.
//
// Usage: vmess_bench [--mib N] [--rounds R] [--security NAME] [--dirs up,down] [--clients ours,v2ray]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/tcp.h"
#include "lib/vmess/vmess.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"

using namespace varkel;
using asio::ip::tcp;
using Secs = std::chrono::duration<double>;

namespace {

const char* kUUID = "0e3f9a51-7c2d-4b86-a4e0-5d19c8b7f203";

struct Cpu {
  double user = 0, sys = 0;
  double total() const { return user + sys; }
  Cpu operator-(const Cpu& o) const { return Cpu{user - o.user, sys - o.sys}; }
};

double tv_seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

// The calling thread's user and system time.
Cpu thread_cpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return Cpu{tv_seconds(ru.ru_utime), tv_seconds(ru.ru_stime)};
}

// A process's user and system time (utime, stime of /proc/<pid>/stat).
Cpu process_cpu(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close_paren = all.rfind(')');
  if (close_paren == std::string::npos) return Cpu{};
  std::istringstream rest(all.substr(close_paren + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // Fields after the command: state(3) ... utime(14) stime(15).
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  double tck = double(sysconf(_SC_CLK_TCK));
  return Cpu{double(utime) / tck, double(stime) / tck};
}

// The target: 'U' n:u64 reads n bytes, reports them, then reads to the end of the stream;
// 'D' n:u64 sends n bytes and closes. Runs on its own thread.
class Target {
 public:
  Target() : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Target() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acc_.close(ec);
    });
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  // The promise of the next upload's received byte count.
  std::future<uint64_t> next_upload() {
    std::lock_guard<std::mutex> l(mu_);
    upload_ = std::promise<uint64_t>();
    return upload_.get_future();
  }

 private:
  Task<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::make_shared<TcpConn>(std::move(sock))), asio::detached);
    }
  }
  Task<void> serve(std::shared_ptr<TcpConn> c) {
    uint8_t mode;
    if (co_await read_full(*c, MutableByteSpan(&mode, 1))) co_return;
    Bytes buf(256 * 1024, 0x5a);
    if (mode == 'U') {
      // Reports when the announced bytes have arrived: v2ray ends the target's stream only about
      // a second after the client's end, the same for both clients, which is not throughput.
      uint8_t hdr[8];
      if (co_await read_full(*c, hdr)) co_return;
      uint64_t want = get_be64(hdr), n = 0;
      bool reported = false;
      for (;;) {
        IoResult r = co_await c->read(buf);
        if (!r.ok()) break;
        n += r.n;
        if (!reported && n >= want) {
          reported = true;
          std::lock_guard<std::mutex> l(mu_);
          upload_.set_value(n);
        }
      }
      if (!reported) {
        std::lock_guard<std::mutex> l(mu_);
        upload_.set_value(n);
      }
    } else if (mode == 'D') {
      uint8_t hdr[8];
      if (co_await read_full(*c, hdr)) co_return;
      for (uint64_t left = get_be64(hdr); left > 0;) {
        std::size_t k = std::min<uint64_t>(left, buf.size());
        if (!(co_await c->write(ByteSpan(buf).first(k))).ok()) break;
        left -= k;
      }
    }
    co_await c->close();
  }

  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
  std::mutex mu_;
  std::promise<uint64_t> upload_;
};

Task<Result<ConnPtr>> socks_connect(uint16_t socks_port, uint16_t target_port) {
  auto c = co_await dial_tcp("127.0.0.1", socks_port);
  if (!c.ok()) co_return c.error();
  ConnPtr conn = *c;
  uint8_t hello[3] = {5, 1, 0};
  co_await conn->write(hello);
  uint8_t reply[2];
  if (Error e = co_await read_full(*conn, reply)) co_return e;
  uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 0};
  put_be16(req + 8, target_port);
  co_await conn->write(req);
  uint8_t rep[10];
  if (Error e = co_await read_full(*conn, rep)) co_return e;
  if (rep[1] != 0) co_return Error("socks: connect refused");
  co_return conn;
}

struct Run {
  double seconds = 0;
  Cpu cpu;      // the measured client: our thread, or the v2ray client process
  Cpu app_cpu;  // the bench thread itself (for v2ray: plain TCP to its SOCKS port)
  Cpu server_cpu;  // the v2ray server process
  uint64_t bytes = 0;
  std::string error;
};

// One transfer on a fresh io_context in this thread. dial makes the connection.
Run transfer(std::function<Task<Result<ConnPtr>>()> dial, Target& target, bool up, uint64_t bytes,
             int measured_pid, int server_pid) {
  asio::io_context io;
  Run run;
  std::future<uint64_t> uploaded;
  if (up) uploaded = target.next_upload();
  Cpu cpu0, app0, server0;
  auto t0 = std::chrono::steady_clock::now();
  auto fut = asio::co_spawn(io, [&]() -> Task<void> {
    auto c = co_await dial();
    if (!c.ok()) {
      run.error = c.error().text();
      co_return;
    }
    ConnPtr conn = *c;
    Bytes buf(256 * 1024, 0xa5);
    cpu0 = measured_pid > 0 ? process_cpu(measured_pid) : thread_cpu();
    app0 = thread_cpu();
    server0 = process_cpu(server_pid);
    t0 = std::chrono::steady_clock::now();
    if (up) {
      uint8_t hdr[9] = {'U'};
      put_be64(hdr + 1, bytes);
      co_await conn->write(hdr);
      for (uint64_t left = bytes; left > 0;) {
        std::size_t k = std::min<uint64_t>(left, 65536);
        IoResult w = co_await conn->write(ByteSpan(buf).first(k));
        if (!w.ok()) {
          run.error = w.err.text();
          break;
        }
        left -= k;
      }
      co_await conn->close();
    } else {
      uint8_t hdr[9] = {'D'};
      put_be64(hdr + 1, bytes);
      co_await conn->write(hdr);
      uint64_t n = 0;
      for (;;) {
        IoResult r = co_await conn->read(buf);
        if (!r.ok()) break;
        n += r.n;
      }
      run.bytes = n;
      co_await conn->close();
    }
  }, asio::use_future);
  io.run();
  fut.get();
  if (up && run.error.empty()) {
    if (uploaded.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      run.error = "target did not see the end of the upload";
    } else {
      run.bytes = uploaded.get();
    }
  }
  run.seconds = Secs(std::chrono::steady_clock::now() - t0).count();
  run.cpu = (measured_pid > 0 ? process_cpu(measured_pid) : thread_cpu()) - cpu0;
  run.app_cpu = thread_cpu() - app0;
  run.server_cpu = process_cpu(server_pid) - server0;
  if (run.error.empty() && run.bytes != bytes) {
    run.error = "moved " + std::to_string(run.bytes) + " of " + std::to_string(bytes) + " bytes";
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 512;
  int rounds = 3;
  std::string security = "chacha20-poly1305";
  std::string dirs = "up,down";
  std::string clients = "ours,v2ray";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--security") security = argv[i + 1];
    else if (a == "--dirs") dirs = argv[i + 1];
    else if (a == "--clients") clients = argv[i + 1];
  }
  if (!varkel::testing::v2ray_available()) {
    std::fprintf(stderr, "vmess_bench: %s is not installed\n", varkel::testing::kV2RayPath);
    return 2;
  }
  const uint64_t bytes = mib << 20;

  Target target;
  uint16_t server_port = varkel::testing::free_port();
  uint16_t socks_port = varkel::testing::free_port();
  varkel::testing::V2RayUser user;
  user.id = kUUID;
  auto server = varkel::testing::V2Ray::start(varkel::testing::v2ray_vmess_server_config({{server_port, {user}}}),
                                              {server_port});
  auto client = varkel::testing::V2Ray::start(
      varkel::testing::v2ray_socks_client_config(socks_port, "127.0.0.1", server_port, kUUID, 0, security),
      {socks_port});

  vmess::Client ours;
  ours.server = "127.0.0.1:" + std::to_string(server_port);
  ours.uuid = kUUID;
  ours.security = security;
  const std::string target_addr = "127.0.0.1:" + std::to_string(target.port());
  auto dial_ours = [&]() -> Task<Result<ConnPtr>> { co_return co_await ours.Dial(target_addr, std::chrono::seconds(10)); };
  auto dial_v2ray = [&]() -> Task<Result<ConnPtr>> { co_return co_await socks_connect(socks_port, target.port()); };

  std::printf("vmess_bench: %llu MiB per transfer, best of %d rounds, security %s, AEAD header\n",
              static_cast<unsigned long long>(mib), rounds, security.c_str());
  std::printf("%-5s %-6s %10s %10s %10s %12s %14s %17s\n", "dir", "client", "MB/s", "user s", "system s", "CPU s/GB",
              "app CPU s/GB", "server CPU s/GB");
  int status = 0;
  double ratio_min = 1e9, ours_cpu_max = 0;
  for (bool up : {true, false}) {
    if (dirs.find(up ? "up" : "down") == std::string::npos) continue;
    Run best[2];
    for (int side = 0; side < 2; side++) {
      if (clients.find(side == 0 ? "ours" : "v2ray") == std::string::npos) continue;
      for (int r = 0; r < rounds; r++) {
        Run run = side == 0 ? transfer(dial_ours, target, up, bytes, 0, server->pid())
                            : transfer(dial_v2ray, target, up, bytes, client->pid(), server->pid());
        if (!run.error.empty()) {
          std::fprintf(stderr, "vmess_bench: %s %s: %s\n", up ? "up" : "down", side == 0 ? "ours" : "v2ray",
                       run.error.c_str());
          status = 1;
          break;
        }
        if (best[side].seconds == 0 || run.seconds < best[side].seconds) best[side] = run;
      }
    }
    if (status != 0) break;
    double rate[2] = {0, 0}, per_gb[2] = {0, 0};
    for (int side = 0; side < 2; side++) {
      if (best[side].seconds == 0) continue;
      rate[side] = double(bytes) / best[side].seconds / 1e6;
      per_gb[side] = best[side].cpu.total() / (double(bytes) / 1e9);
      double gb = double(bytes) / 1e9;
      std::printf("%-5s %-6s %10.1f %10.3f %10.3f %12.3f %14.3f %17.3f\n", up ? "up" : "down",
                  side == 0 ? "ours" : "v2ray", rate[side], best[side].cpu.user, best[side].cpu.sys, per_gb[side],
                  best[side].app_cpu.total() / gb, best[side].server_cpu.total() / gb);
    }
    if (rate[0] == 0 || rate[1] == 0) continue;
    double ratio = rate[0] / rate[1];
    std::printf("%-5s ratio ours/v2ray throughput: %.2fx; CPU per GB ours/v2ray: %.2f\n", up ? "up" : "down", ratio,
                per_gb[0] / per_gb[1]);
    ratio_min = std::min(ratio_min, ratio);
    ours_cpu_max = std::max(ours_cpu_max, per_gb[0]);
  }
  if (status == 0 && ratio_min < 1e9) {
    std::printf("summary: lowest throughput ratio %.2fx (target >= 2x), highest client CPU %.3f s/GB (target <= 0.6)\n",
                ratio_min, ours_cpu_max);
  }
  client->stop();
  server->stop();
  return status;
}
