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
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>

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
#include "tests/support/support.h"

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

// ---- cores ----------------------------------------------------------------------------------

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

std::vector<int> parse_cpus(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    try {
      int a = std::stoi(part.substr(0, dash));
      int b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
      if (a < 0 || b < a || b >= CPU_SETSIZE) return {};
      for (int i = a; i <= b; i++) out.push_back(i);
    } catch (const std::exception&) { return {}; }
  }
  return out;
}

std::string cpus_text(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

bool pin_process(int pid, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  std::error_code ec;
  bool ok = true;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    int tid = std::stoi(task.path().filename().string());
    if (sched_setaffinity(tid, sizeof set, &set) != 0) ok = false;
  }
  return ok && !ec;
}

Cores Cores::pick(int argc, char** argv) {
  std::vector<int> all = allowed_cpus();
  auto take = [&](std::size_t from, std::size_t n) {
    std::vector<int> v;
    for (std::size_t i = 0; i < n; i++) v.push_back(all[(from + i) % all.size()]);
    return v;
  };
  Cores c{take(0, 2), take(2, 3), take(5, 2)};
  for (int i = 1; i + 1 < argc; i++) {
    std::string a = argv[i];
    std::vector<int>* dst = a == "--client-cpus"   ? &c.client
                            : a == "--server-cpus" ? &c.server
                            : a == "--load-cpus"   ? &c.load
                                                   : nullptr;
    if (!dst) continue;
    auto v = parse_cpus(argv[i + 1]);
    if (v.empty()) throw std::runtime_error(a + ": bad CPU list " + argv[i + 1]);
    *dst = v;
  }
  return c;
}

std::string Cores::text() const {
  std::string t = "client on CPU " + cpus_text(client) + ", servers on CPU " + cpus_text(server) +
                  ", bench load on CPU " + cpus_text(load);
  for (int a : client) {
    for (const auto* other : {&server, &load}) {
      if (std::find(other->begin(), other->end(), a) != other->end()) return t + " (shared: too few CPUs)";
    }
  }
  return t;
}

// ---- target ---------------------------------------------------------------------------------

struct Target::Impl {
  explicit Impl(int threads) : acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acc.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io, accept_loop(), asio::detached);
    for (int i = 0; i < std::max(threads, 1); i++) pool.emplace_back([this] { io.run(); });
  }
  ~Impl() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      acc.close(ec);
    });
    io.stop();
    for (auto& t : pool) t.join();
  }

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::make_shared<TcpConn>(std::move(sock))), asio::detached);
    }
  }

  void stamp(uint64_t id, const std::function<void(Stamps&)>& f) {
    {
      std::lock_guard<std::mutex> l(mu);
      f(uploads[id]);
    }
    cv.notify_all();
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
    uint8_t hdr[16];
    if (mode == 'U') {
      if (co_await readFull(*c, hdr)) co_return;
      uint64_t want = getBe64(hdr), id = getBe64(hdr + 8), n = 0;
      bool reported = false;
      for (;;) {
        IoResult r = co_await c->read(buf);
        if (!r.ok()) break;
        n += r.n;
        if (!reported && n >= want) {
          reported = true;
          auto now = std::chrono::steady_clock::now();
          stamp(id, [&](Stamps& s) {
            s.last_byte = now;
            s.bytes = n;
          });
        }
      }
      auto now = std::chrono::steady_clock::now();
      stamp(id, [&](Stamps& s) {
        if (!reported) s.last_byte = now;
        s.bytes = n;
        s.end = now;
        s.ended = true;
      });
    } else if (mode == 'D') {
      if (co_await readFull(*c, MutableByteSpan(hdr, 8))) co_return;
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
  std::vector<std::thread> pool;
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Stamps> uploads;
};

Target::Target(int threads) : impl_(std::make_unique<Impl>(threads)) {}
Target::~Target() = default;
uint16_t Target::port() const { return impl_->acc.local_endpoint().port(); }

bool Target::upload_stamps(uint64_t id, std::chrono::milliseconds wait, std::chrono::milliseconds end_wait,
                           Stamps* out) {
  std::unique_lock<std::mutex> l(impl_->mu);
  auto has = [&] { return impl_->uploads.count(id) && impl_->uploads[id].bytes > 0; };
  if (!impl_->cv.wait_for(l, wait, has)) return false;
  impl_->cv.wait_for(l, end_wait, [&] { return impl_->uploads[id].ended; });
  *out = impl_->uploads[id];
  impl_->uploads.erase(id);
  return true;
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

// ---- transfers ------------------------------------------------------------------------------

FlowRun run_flows(const Dial& dial, Target& target, bool up, uint64_t total, int flows, int client_pid,
                  std::vector<int> server_pids, int load_threads) {
  using Secs = std::chrono::duration<double>;
  using SteadyClock = std::chrono::steady_clock;
  static std::atomic<uint64_t> next_id{1};
  FlowRun run;
  asio::io_context io;
  std::vector<ConnPtr> conns(flows);
  // Connected first, one after another: the clock measures moving bytes, not dialling.
  auto dialled = asio::co_spawn(
      io,
      [&]() -> Task<std::string> {
        for (auto& c : conns) {
          auto r = co_await dial();
          if (!r.ok()) co_return r.error().text();
          c = *r;
        }
        co_return std::string();
      },
      asio::use_future);
  io.run();
  run.error = dialled.get();
  if (!run.error.empty()) return run;

  auto servers_cpu = [&] {
    Cpu sum;
    for (int pid : server_pids) {
      Cpu c = process_cpu(pid);
      sum.user += c.user;
      sum.sys += c.sys;
    }
    return sum;
  };
  const uint64_t per_flow = total / uint64_t(flows);
  std::vector<uint64_t> ids(flows);
  for (auto& id : ids) id = next_id++;
  std::vector<SteadyClock::time_point> last(flows), end(flows);
  std::vector<uint64_t> got(flows, 0);
  std::vector<std::string> errors(flows);
  Cpu client0 = process_cpu(client_pid), server0 = servers_cpu();
  auto t0 = SteadyClock::now();
  for (int i = 0; i < flows; i++) {
    asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          ConnPtr conn = conns[i];
          Bytes buf(256 * 1024, 0xa5);
          uint8_t hdr[17] = {uint8_t(up ? 'U' : 'D')};
          putBe64(hdr + 1, per_flow);
          putBe64(hdr + 9, ids[i]);
          if (IoResult w = co_await conn->write(ByteSpan(hdr, up ? 17 : 9)); !w.ok()) {
            errors[i] = w.err.text();
            co_return;
          }
          if (up) {
            for (uint64_t left = per_flow; left > 0;) {
              std::size_t k = std::min<uint64_t>(left, 65536);
              IoResult w = co_await conn->write(ByteSpan(buf).first(k));
              if (!w.ok()) {
                errors[i] = w.err.text();
                break;
              }
              left -= k;
            }
            (void)co_await conn->closeWrite();
          } else {
            for (;;) {
              IoResult r = co_await conn->read(buf);
              if (!r.ok()) break;
              got[i] += r.n;
              if (got[i] >= per_flow && last[i] == SteadyClock::time_point()) {
                last[i] = SteadyClock::now();
                // Whatever comes now is the end of the stream; a peer may pass it on late.
                conn->setReadDeadline(SteadyClock::now() + std::chrono::seconds(3));
              }
            }
            end[i] = SteadyClock::now();
          }
          co_await conn->close();
        },
        asio::detached);
  }
  io.restart();
  std::vector<std::thread> helpers;
  for (int t = 1; t < load_threads; t++) helpers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : helpers) t.join();

  SteadyClock::time_point finish{};
  run.end_delay = 0;
  for (int i = 0; i < flows && run.error.empty(); i++) {
    if (!errors[i].empty()) {
      run.error = errors[i];
      break;
    }
    if (up) {
      Target::Stamps st;
      if (!target.upload_stamps(ids[i], std::chrono::seconds(60), std::chrono::seconds(3), &st)) {
        run.error = "the target did not get the upload";
        break;
      }
      got[i] = st.bytes;
      last[i] = st.last_byte;
      end[i] = st.ended ? st.end : SteadyClock::time_point();
    }
    if (got[i] != per_flow) {
      run.error = "flow " + std::to_string(i) + " moved " + std::to_string(got[i]) + " of " + std::to_string(per_flow);
      break;
    }
    finish = std::max(finish, last[i]);
    double d = end[i] == SteadyClock::time_point() || end[i] - last[i] > std::chrono::seconds(3)
                   ? -1
                   : Secs(end[i] - last[i]).count();
    run.end_delay = (d < 0 || run.end_delay < 0) ? -1 : std::max(run.end_delay, d);
  }
  run.seconds = Secs(finish - t0).count();
  run.bytes = per_flow * uint64_t(flows);
  run.client = process_cpu(client_pid) - client0;
  run.server = servers_cpu() - server0;
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print_compare_header() {
  std::printf("%-34s %-7s %9s %12s %15s %13s\n", "case", "client", "MB/s", "CPU s/GB", "servers s/GB", "end delay s");
}

std::vector<Summary> compare(const std::string& label, const std::vector<Side>& sides, Target& target, bool up,
                             uint64_t total, int flows, int rounds, const std::vector<int>& server_pids) {
  std::vector<std::vector<FlowRun>> runs(sides.size());
  std::vector<Summary> out(sides.size());
  for (int r = 0; r < rounds; r++) {
    for (std::size_t s = 0; s < sides.size(); s++) {
      FlowRun fr = run_flows(sides[s].dial, target, up, total, flows, sides[s].pid, server_pids);
      if (!fr.error.empty()) {
        out[s].error = fr.error;
        std::printf("%-34s %-7s error: %s\n", label.c_str(), sides[s].name.c_str(), fr.error.c_str());
        return out;
      }
      runs[s].push_back(fr);
    }
  }
  for (std::size_t s = 0; s < sides.size(); s++) {
    std::vector<double> mbps, cpu, server, delay;
    for (const FlowRun& fr : runs[s]) {
      double gb = double(fr.bytes) / 1e9;
      mbps.push_back(double(fr.bytes) / fr.seconds / 1e6);
      cpu.push_back(fr.client.total() / gb);
      server.push_back(fr.server.total() / gb);
      delay.push_back(fr.end_delay);
    }
    Summary& m = out[s];
    m.mbps = median(mbps);
    m.cpu_per_gb = median(cpu);
    m.server_per_gb = median(server);
    m.end_delay = median(delay);
    char delay_text[32];
    if (m.end_delay < 0) {
      std::snprintf(delay_text, sizeof delay_text, "> 3");
    } else {
      std::snprintf(delay_text, sizeof delay_text, "%.3f", m.end_delay);
    }
    std::printf("%-34s %-7s %9.1f %12.3f %15.3f %13s\n", label.c_str(), sides[s].name.c_str(), m.mbps, m.cpu_per_gb,
                m.server_per_gb, delay_text);
  }
  if (sides.size() == 2) {
    std::printf("%-34s ratio %s/%s: throughput %.2fx, client CPU per GB %.2fx\n", label.c_str(), sides[0].name.c_str(),
                sides[1].name.c_str(), out[0].mbps / out[1].mbps, out[0].cpu_per_gb / out[1].cpu_per_gb);
  }
  std::fflush(stdout);
  return out;
}

// ---- system calls ---------------------------------------------------------------------------

long count_syscalls(int pid, const std::function<void()>& work, std::string* top) {
  testing::TempDir dir;
  std::string out = dir.file("strace.txt");
  testing::Process tracer =
      testing::Process::start({"/usr/bin/strace", "-c", "-f", "-o", out, "-p", std::to_string(pid)});
  // strace names every thread it attached to; wait for that before the work starts.
  for (int i = 0; i < 200 && tracer.output().find("attached") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  work();
  tracer.stop(SIGINT);
  std::istringstream in(testing::read_file_text(out));
  std::string line;
  long total = -1;
  std::vector<std::pair<long, std::string>> calls;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    if (f.size() < 5 || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
    long n = std::strtol(f[3].c_str(), nullptr, 10);
    if (f.back() == "total") {
      total = n;
    } else {
      calls.emplace_back(n, f.back());
    }
  }
  std::sort(calls.rbegin(), calls.rend());
  if (top) {
    for (std::size_t i = 0; i < std::min<std::size_t>(4, calls.size()); i++) {
      *top += (top->empty() ? "" : ", ") + calls[i].second + " " + std::to_string(calls[i].first);
    }
  }
  return total;
}

}  // namespace varkel::bench
