// Pieces the benchmarks against v2ray share: CPU and memory readings of threads and processes,
// a loopback target that takes or sends a counted stream or echoes, a SOCKS5 dial, and one timed
// bulk transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>
#include <chrono>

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

// ---- cores -----------------------------------------------------------------------------------

// The CPUs this process may run on, in order.
std::vector<int> allowed_cpus();
// "0,1" or "2-4" or "0,3-5"; empty on a malformed list.
std::vector<int> parse_cpus(const std::string& text);
std::string cpus_text(const std::vector<int>& cpus);
// Pins every thread of pid (threads it starts later inherit the mask); false when one failed.
bool pin_process(int pid, const std::vector<int>& cpus);

// Who runs where: the client under test (ours or the peer's, never at once), the servers both
// share, and this bench's own load (the threads that send, receive and count).
struct Cores {
  std::vector<int> client, server, load;
  // Distinct cores from the allowed ones (client 2, server 3, load 2) unless overridden by
  // --client-cpus/--server-cpus/--load-cpus LIST among args; shared where too few exist.
  static Cores pick(int argc, char** argv);
  std::string text() const;
};

// ---- the far end ----------------------------------------------------------------------------

// The far end of every benchmark connection, on its own threads and io_context. A connection
// starts with a mode byte:
//   'U' n:u64 id:u64  reads n bytes, stamps the time of the last one and of the end of the stream
//                     under id (upload_stamps);
//   'D' n:u64         sends n bytes and closes;
//   'E'               echoes everything until the end of the stream (held open while idle).
class Target {
 public:
  explicit Target(int threads = 2);
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  uint16_t port() const;
  struct Stamps {
    std::chrono::steady_clock::time_point last_byte, end;  // end: epoch when not seen (yet)
    uint64_t bytes = 0;
    bool ended = false;
  };
  // Waits until upload id has its last byte (or the stream ended short) and up to end_wait more
  // for its end; false on time-out.
  bool upload_stamps(uint64_t id, std::chrono::milliseconds wait, std::chrono::milliseconds end_wait, Stamps* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A SOCKS5 CONNECT through the proxy on 127.0.0.1:socks_port to host:port (an IPv4 literal is
// sent as an address, anything else as a name).
Task<Result<ConnPtr>> socks_connect(uint16_t socks_port, std::string host, uint16_t port);

using Dial = std::function<Task<Result<ConnPtr>>()>;

// ---- transfers ------------------------------------------------------------------------------

// One run of flows parallel transfers moving total bytes together up (to the target) or down.
// The clock starts once every flow is connected and stops at the last byte of the last flow: the
// size is known, so the end of the stream is not waited for; its delay after the last byte is
// measured apart (the largest of the flows; negative when it did not come within 3 s).
struct FlowRun {
  double seconds = 0;
  double end_delay = 0;
  uint64_t bytes = 0;
  Cpu client, server;  // the measured processes' own counters over the run
  std::string error;
};
FlowRun run_flows(const Dial& dial, Target& target, bool up, uint64_t total, int flows, int client_pid,
                  std::vector<int> server_pids, int load_threads = 2);

// One client of a comparison: its name, how to reach it, its process.
struct Side {
  std::string name;
  Dial dial;
  int pid = 0;
};

// The medians of one side over the rounds.
struct Summary {
  double mbps = 0, cpu_per_gb = 0, server_per_gb = 0, end_delay = 0;
  std::string error;
};

// Runs rounds of each side alternated (ours, theirs, ours, ...) and prints one row per side
// (median MB/s, client CPU s/GB, servers' CPU s/GB, end-of-stream delay) and the ratios
// sides[0]/sides[1]. Returns the summaries; an error stops the comparison.
std::vector<Summary> compare(const std::string& label, const std::vector<Side>& sides, Target& target, bool up,
                             uint64_t total, int flows, int rounds, const std::vector<int>& server_pids);
void print_compare_header();

// ---- system calls ---------------------------------------------------------------------------

// System calls of pid (every thread) while work runs, from strace -c -f; -1 when strace failed.
// The top few by count are appended to *top.
long count_syscalls(int pid, const std::function<void()>& work, std::string* top);

double median(std::vector<double> v);

}  // namespace varkel::bench
