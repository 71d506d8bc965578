#include "bench/common/bench_common.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/base/bytes.h"
#include "lib/base/tcp.h"

namespace varkel::bench {

using asio::ip::tcp;

namespace {

double tv_seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

Cpu thread_cpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return Cpu{tv_seconds(ru.ru_utime), tv_seconds(ru.ru_stime)};
}

Cpu process_cpu(int pid) {
  std::string all = read_text("/proc/" + std::to_string(pid) + "/stat");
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

std::size_t process_rss(int pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // "VmRSS:  1234 kB"
  }
  return 0;
}

uint64_t raise_open_files() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

// ---- target ---------------------------------------------------------------------------------

struct Target::Impl {
  Impl() : acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acc.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      acc.close(ec);
    });
    io.stop();
    thread.join();
  }

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::make_shared<TcpConn>(std::move(sock))), asio::detached);
    }
  }

  void report_upload(uint64_t n) {
    std::lock_guard<std::mutex> l(mu);
    upload.set_value(n);
  }

  Task<void> serve(std::shared_ptr<TcpConn> c) {
    uint8_t mode;
    if (co_await readFull(*c, MutableByteSpan(&mode, 1))) co_return;
    if (mode == 'E') {
      // Idle connections sit here; a small buffer keeps a thousand of them cheap.
      uint8_t buf[512];
      for (;;) {
        IoResult r = co_await c->read(buf);
        if (!r.ok() || !(co_await c->write(ByteSpan(buf, r.n))).ok()) break;
      }
      co_await c->close();
      co_return;
    }
    Bytes buf(256 * 1024, 0x5a);
    uint8_t hdr[8];
    if (co_await readFull(*c, hdr)) co_return;
    if (mode == 'U') {
      // Reports when the announced bytes have arrived: v2ray ends the target's stream only about
      // a second after the client's end, the same for every client, which is not throughput.
      uint64_t want = getBe64(hdr), n = 0;
      bool reported = false;
      for (;;) {
        IoResult r = co_await c->read(buf);
        if (!r.ok()) break;
        n += r.n;
        if (!reported && n >= want) {
          reported = true;
          report_upload(n);
        }
      }
      if (!reported) report_upload(n);
    } else if (mode == 'D') {
      for (uint64_t left = getBe64(hdr); left > 0;) {
        std::size_t k = std::min<uint64_t>(left, buf.size());
        if (!(co_await c->write(ByteSpan(buf).first(k))).ok()) break;
        left -= k;
      }
    }
    co_await c->close();
  }

  asio::io_context io;
  tcp::acceptor acc;
  std::thread thread;
  std::mutex mu;
  std::promise<uint64_t> upload;
};

Target::Target() : impl_(std::make_unique<Impl>()) {}
Target::~Target() = default;
uint16_t Target::port() const { return impl_->acc.local_endpoint().port(); }

std::future<uint64_t> Target::next_upload() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->upload = std::promise<uint64_t>();
  return impl_->upload.get_future();
}

// ---- SOCKS5 ---------------------------------------------------------------------------------

Task<Result<ConnPtr>> socks_connect(uint16_t socks_port, std::string host, uint16_t port) {
  auto c = co_await dialTCP("127.0.0.1", socks_port);
  if (!c.ok()) co_return c.error();
  ConnPtr conn = *c;
  uint8_t hello[3] = {5, 1, 0};  // no authentication
  if (IoResult w = co_await conn->write(hello); !w.ok()) co_return w.err;
  uint8_t method[2];
  if (Error e = co_await readFull(*conn, method)) co_return e;
  if (method[1] != 0) co_return Error("socks: no acceptable method");
  Bytes req = {5, 1, 0};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(host, ec);
  if (!ec) {
    req.push_back(1);
    auto b = ip.to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    req.push_back(3);
    req.push_back(uint8_t(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(uint8_t(port >> 8));
  req.push_back(uint8_t(port));
  if (IoResult w = co_await conn->write(req); !w.ok()) co_return w.err;
  uint8_t reply[10];  // an IPv4 bound address: both proxies answer with one
  if (Error e = co_await readFull(*conn, reply)) co_return e;
  if (reply[1] != 0) co_return Error("socks: connect refused (reply " + std::to_string(reply[1]) + ")");
  co_return conn;
}

// ---- transfer -------------------------------------------------------------------------------

Run transfer(const Dial& dial, Target& target, bool up, uint64_t bytes, int measured_pid, int server_pid) {
  using Secs = std::chrono::duration<double>;
  asio::io_context io;
  Run run;
  std::future<uint64_t> uploaded;
  if (up) uploaded = target.next_upload();
  Cpu cpu0, app0, server0;
  auto t0 = std::chrono::steady_clock::now();
  auto measured = [&] { return measured_pid > 0 ? process_cpu(measured_pid) : thread_cpu(); };
  auto fut = asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto c = co_await dial();
        if (!c.ok()) {
          run.error = c.error().text();
          co_return;
        }
        ConnPtr conn = *c;
        Bytes buf(256 * 1024, 0xa5);
        cpu0 = measured();
        app0 = thread_cpu();
        server0 = process_cpu(server_pid);
        t0 = std::chrono::steady_clock::now();
        uint8_t hdr[9] = {uint8_t(up ? 'U' : 'D')};
        putBe64(hdr + 1, bytes);
        co_await conn->write(hdr);
        if (up) {
          for (uint64_t left = bytes; left > 0;) {
            std::size_t k = std::min<uint64_t>(left, 65536);
            IoResult w = co_await conn->write(ByteSpan(buf).first(k));
            if (!w.ok()) {
              run.error = w.err.text();
              break;
            }
            left -= k;
          }
        } else {
          uint64_t n = 0;
          for (;;) {
            IoResult r = co_await conn->read(buf);
            if (!r.ok()) break;
            n += r.n;
          }
          run.bytes = n;
        }
        co_await conn->close();
      },
      asio::use_future);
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
  run.cpu = measured() - cpu0;
  run.app_cpu = thread_cpu() - app0;
  run.server_cpu = process_cpu(server_pid) - server0;
  if (run.error.empty() && run.bytes != bytes) {
    run.error = "moved " + std::to_string(run.bytes) + " of " + std::to_string(bytes) + " bytes";
  }
  return run;
}

Run best_of(int rounds, const std::function<Run()>& once) {
  Run best;
  for (int r = 0; r < rounds; r++) {
    Run run = once();
    if (!run.error.empty()) return run;
    if (best.seconds == 0 || run.seconds < best.seconds) best = run;
  }
  return best;
}

void print_transfer_header() {
  std::printf("%-5s %-6s %10s %10s %10s %12s %14s %17s\n", "dir", "client", "MB/s", "user s", "system s", "CPU s/GB",
              "app CPU s/GB", "server CPU s/GB");
}

double print_transfer_row(const char* dir, const char* client, const Run& r) {
  double gb = double(r.bytes) / 1e9;
  double rate = double(r.bytes) / r.seconds / 1e6;
  std::printf("%-5s %-6s %10.1f %10.3f %10.3f %12.3f %14.3f %17.3f\n", dir, client, rate, r.cpu.user, r.cpu.sys,
              r.cpu.total() / gb, r.app_cpu.total() / gb, r.server_cpu.total() / gb);
  return rate;
}

}  // namespace varkel::bench
