// Pieces the benchmarks against v2ray share: CPU and memory readings of threads and processes,
// a loopback target that takes or sends a counted stream or echoes, a SOCKS5 dial, and one timed
// bulk transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "lib/base/conn.h"
#include "lib/base/error.h"

namespace varkel::bench {

struct Cpu {
  double user = 0, sys = 0;
  double total() const { return user + sys; }
  Cpu operator-(const Cpu& o) const { return Cpu{user - o.user, sys - o.sys}; }
};

// The calling thread's user and system time.
Cpu thread_cpu();
// A process's user and system time (from /proc/<pid>/stat).
Cpu process_cpu(int pid);
// A process's resident memory in bytes (VmRSS of /proc/<pid>/status); 0 when unreadable.
std::size_t process_rss(int pid);

// Raises this process's open-file limit to its hard limit (children inherit it); returns the
// limit now in force.
uint64_t raise_open_files();

// The far end of every benchmark connection, on its own thread and io_context. A connection
// starts with a mode byte:
//   'U' n:u64  reads n bytes, reports them (next_upload), then reads to the end of the stream;
//   'D' n:u64  sends n bytes and closes;
//   'E'        echoes everything until the end of the stream (held open while idle).
class Target {
 public:
  Target();
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  uint16_t port() const;
  // The promise of the next upload's received byte count.
  std::future<uint64_t> next_upload();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A SOCKS5 CONNECT through the proxy on 127.0.0.1:socks_port to host:port (an IPv4 literal is
// sent as an address, anything else as a name).
Task<Result<ConnPtr>> socks_connect(uint16_t socks_port, std::string host, uint16_t port);

struct Run {
  double seconds = 0;
  Cpu cpu;         // the measured client: this thread (pid 0) or a process
  Cpu app_cpu;     // this thread itself
  Cpu server_cpu;  // the VMess server process
  uint64_t bytes = 0;
  std::string error;
};

using Dial = std::function<Task<Result<ConnPtr>>()>;

// One transfer of bytes up (to the target) or down (from it) over a connection made by dial, on
// a fresh io_context in this thread. Time runs from the first byte until the target has every
// byte (up) or the stream has ended (down). measured_pid 0 measures this thread's CPU.
Run transfer(const Dial& dial, Target& target, bool up, uint64_t bytes, int measured_pid, int server_pid);

// The fastest of rounds runs of once; the first failed run instead, when one fails.
Run best_of(int rounds, const std::function<Run()>& once);

// A table of transfers: MB/s, the measured client's CPU, and per GB moved its CPU, this thread's
// and the server's.
void print_transfer_header();
// Prints one row; returns the rate in MB/s.
double print_transfer_row(const char* dir, const char* client, const Run& r);

}  // namespace varkel::bench
