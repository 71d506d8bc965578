// Helpers for tests that start real programs on loopback.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/http_client.h"

namespace varkel::testing {

// A loopback TCP port that was free a moment ago.
uint16_t free_port();

// True once something accepts connections on 127.0.0.1:port, false after the time-out.
bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls pred every 20 ms until it holds or the time-out passes; returns its last value.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// $VARKEL_BIN_DIR/name (the folder of built programs), or name beside the running test.
std::string bin_path(const std::string& name);

// A fresh directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process with its standard output and error captured to a file.
class Process {
 public:
  // argv[0] is the program path. env entries are added to (or replace in) this process's environment.
  static Process start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();  // kills (SIGKILL) and reaps a still-running child

  int pid() const { return pid_; }
  bool running();
  // Waits for the child to exit; returns its exit status, 128+signal when killed by a signal,
  // or -1 when it is still running after the time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends sig and waits; escalates to SIGKILL after the time-out.
  int stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything the child printed so far.
  std::string output() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string log_path_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_file_text(const std::string& path);

// Runs /usr/bin/curl -s -m 20 with args and returns what it printed (its exit status in *status).
std::string curl(const std::vector<std::string>& args, int* status = nullptr);

// One request through an HttpClient on a private loop, for tests without a loop of their own.
Result<HttpResponse> http_request(HttpRequest req, const HttpClientOptions& opts = {});

// An HttpClient with a loop of its own, called from a plain thread: request() runs the loop until
// the answer is in. Its cookie jar lives as long as the object.
class BlockingHttpClient {
 public:
  explicit BlockingHttpClient(const HttpClientOptions& opts = {});
  ~BlockingHttpClient();
  Result<HttpResponse> request(HttpRequest req);

 private:
  asio::io_context io_;
  std::unique_ptr<HttpClient> client_;
};

// Runs a coroutine on a fresh io_context to completion and returns its value. Throws when it
// has not finished after the limit (a hung test fails instead of hanging ctest).
template <class T>
T run_task(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(120)) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(limit);
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("run_task: coroutine did not finish in time");
  }
  return fut.get();
}

// Runs a coroutine on io (whose objects it uses, e.g. an HttpClient made on io's executor) until
// it finishes; throws when it has not finished after the limit. Returns as soon as the coroutine
// is done, even when io still holds other work.
template <class T>
T run_task_on(asio::io_context& io, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("run_task_on: coroutine did not finish in time");
  }
  return fut.get();
}

// Points every setting that names an outside host at a closed loopback port (the account API,
// the configuration document, the rule lists, the cloud function, the IP echo). Call it before
// anything in the process reads them: the rule lists' sources are read once.
inline bool pointOutsideHostsAtClosedPort() {
  const std::string dead = "http://127.0.0.1:9";
  ::setenv("VARKEL_DEFAULT_API_URL", (dead + "/api").c_str(), 1);
  ::setenv("VARKEL_DEFAULT_CONFIG_URL", (dead + "/api/config").c_str(), 1);
  ::setenv("VARKEL_RULES_DOMAIN_URLS", (dead + "/direct-list.txt").c_str(), 1);
  ::setenv("VARKEL_RULES_IP_URLS", (dead + "/cn.txt").c_str(), 1);
  ::setenv("VARKEL_LAMBDA_ENDPOINT", dead.c_str(), 1);
  ::setenv("VARKEL_IP_ECHO_HOST", "127.0.0.1", 1);
  return true;
}

}  // namespace varkel::testing
