// An HTTP server on 127.0.0.1 that keeps connections open: it answers its first `answered`
// requests (whatever connection they come on) with 200 and keeps the connection alive, then reads
// every later request in full and closes its connection without a word. It records each request
// as "METHOD target body" and counts the connections it accepted, so a test sees whether a client
// reused a connection and whether it sent a request a second time on its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varkel::testing {

class KeepAliveServer {
 public:
  // body: what each answered request gets.
  explicit KeepAliveServer(int answered, std::string body = "{}") : answered_(answered), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  int connections() const { return accepted_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_++;
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  // Reads more of the connection into in; false at its end, on an error or when stopping.
  bool fill(int c, std::string& in) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r < 0) return false;
      if (r == 0) continue;
      char buf[8192];
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  void serve(int c) {
    std::string in;
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(c, in)) return;
      }
      std::string head = in.substr(0, headEnd);
      std::string line = head.substr(0, head.find("\r\n"));
      std::size_t want = 0;
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        want = std::stoul(lower.substr(at + 17));
      }
      while (in.size() < headEnd + 4 + want) {
        if (!fill(c, in)) return;
      }
      std::string body = in.substr(headEnd + 4, want);
      in.erase(0, headEnd + 4 + want);
      std::string method = line.substr(0, line.find(' '));
      std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
      bool answer;
      {
        std::lock_guard l(mu_);
        requests_.push_back(method + " " + target + " " + body);
        answer = static_cast<int>(requests_.size()) <= answered_;
      }
      if (!answer) return;  // read, then closed unanswered
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\n\r\n" + body_;
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
    }
  }

  const int answered_;
  const std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor thread only, until it is joined
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace varkel::testing
