// A tiny HTTP/1.1 server on 127.0.0.1 that serves fixed bodies by path, for the list downloads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace varkel::china::testing {

class ListServer {
 public:
  ListServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ListServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ListServer(const ListServer&) = delete;
  ListServer& operator=(const ListServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Paths without a body answer 404.
  void set(const std::string& path, int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    routes_[path] = {status, std::move(body)};
  }
  int hits(const std::string& path) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  std::string last_user_agent() const {
    std::lock_guard<std::mutex> l(mu_);
    return user_agent_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t sp1 = req.find(' ');
    std::size_t sp2 = req.find(' ', sp1 + 1);
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    int status = 404;
    std::string body = "404 page not found\n";
    {
      std::lock_guard<std::mutex> l(mu_);
      hits_[path]++;
      std::size_t ua = req.find("\r\nUser-Agent: ");
      if (ua != std::string::npos) {
        std::size_t end = req.find("\r\n", ua + 2);
        user_agent_ = req.substr(ua + 14, end - ua - 14);
      }
      auto it = routes_.find(path);
      if (it != routes_.end()) {
        status = it->second.first;
        body = it->second.second;
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) +
                       " X\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    std::string all = head + body;
    const char* p = all.data();
    std::size_t left = all.size();
    while (left > 0) {
      ssize_t n = ::send(c, p, left, MSG_NOSIGNAL);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::map<std::string, int> hits_;
  std::string user_agent_;
};

}  // namespace varkel::china::testing
