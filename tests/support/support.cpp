#include "tests/support/support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef _WIN32
extern char** environ;
#endif

namespace varkel::testing {

Result<HttpResponse> http_request(HttpRequest req, const HttpClientOptions& opts) {
  BlockingHttpClient client(opts);
  return client.request(std::move(req));
}

BlockingHttpClient::BlockingHttpClient(const HttpClientOptions& opts)
    : client_(std::make_unique<HttpClient>(io_.get_executor(), opts)) {}

BlockingHttpClient::~BlockingHttpClient() {
  client_.reset();
  io_.restart();
  io_.poll();  // lets the client's last handlers see it is gone
}

Result<HttpResponse> BlockingHttpClient::request(HttpRequest req) {
  io_.restart();
  auto fut = asio::co_spawn(io_, client_->request(std::move(req)), asio::use_future);
  // Until the answer, not until the loop is idle: libcurl keeps idle connections and timers.
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io_.run_one() == 0) io_.restart();
  }
  return fut.get();
}

#ifndef _WIN32
// Ports, programs and folders the POSIX way (support_windows.cpp has the Windows forms).
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("free_port: bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout) {
  return wait_until(
      [port] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      timeout);
}

#endif

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

#ifndef _WIN32
std::string bin_path(const std::string& name) {
  if (const char* d = std::getenv("VARKEL_BIN_DIR"); d != nullptr && *d != 0) return std::string(d) + "/" + name;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return (self.parent_path() / name).string();
  return name;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "varkel-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("TempDir: mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Process Process::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Process p;
  char tmpl[] = "/tmp/varkel-proc-XXXXXX";
  int logfd = ::mkstemp(tmpl);
  if (logfd < 0) throw std::runtime_error("Process: mkstemp failed");
  p.log_path_ = tmpl;

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : merged) envs.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, logfd, 1);
  posix_spawn_file_actions_adddup2(&fa, logfd, 2);
  pid_t pid;
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(logfd);
  if (rc != 0) throw std::runtime_error("Process: cannot start " + argv[0] + ": " + std::strerror(rc));
  p.pid_ = pid;
  return p;
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !reaped_) stop(SIGKILL);
    pid_ = o.pid_;
    status_ = o.status_;
    reaped_ = o.reaped_;
    log_path_ = std::move(o.log_path_);
    o.pid_ = -1;
    o.reaped_ = true;
    o.log_path_.clear();
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) stop(SIGKILL, std::chrono::seconds(5));
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

bool Process::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  wait_until([this] { return !running(); }, timeout);
  return reaped_ ? status_ : -1;
}

int Process::stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (!running()) return status_;
  ::kill(pid_, sig);
  int st = wait(timeout);
  if (st == -1) {
    ::kill(pid_, SIGKILL);
    st = wait(std::chrono::seconds(5));
  }
  return st;
}

#endif

std::string Process::output() const {
  std::ifstream f(log_path_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string read_file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

#ifndef _WIN32
std::string curl(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-m", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p = Process::start(argv);
  int st = p.wait(std::chrono::seconds(30));
  if (status != nullptr) *status = st;
  return p.output();
}

#endif

}  // namespace varkel::testing
