// A small account backend stand-in on 127.0.0.1 for the account client and handler tests: each
// request is recorded (method, target, headers, body) and answered by the test's function.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varkel::testing {

struct FakeRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names lower-cased
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct FakeAnswer {
  FakeAnswer() = default;
  FakeAnswer(int s, std::string b, std::vector<std::pair<std::string, std::string>> h = {})
      : status(s), body(std::move(b)), headers(std::move(h)) {}
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop = false;  // close without answering
};

class FakeBackend {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  explicit FakeBackend(Handler h = nullptr) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeBackend() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // The base of the API, e.g. "http://127.0.0.1:PORT/api/".
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }
  uint16_t port() const { return port_; }

  void setHandler(Handler h) {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }
  std::vector<FakeRequest> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  void clear() {
    std::lock_guard l(mu_);
    requests_.clear();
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
    std::string in;
    char buf[8192];
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    FakeRequest req;
    std::string head = in.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    std::size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      std::size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      pos = e + 2;
    }
    std::size_t want = req.has("content-length") ? std::stoul(req.header("content-length")) : 0;
    req.body = in.substr(headEnd + 4);
    while (req.body.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    Handler h;
    {
      std::lock_guard l(mu_);
      requests_.push_back(req);
      h = handler_;
    }
    FakeAnswer a = h ? h(req) : FakeAnswer{404, "not found"};
    if (a.drop) return;
    std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                      " X\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
    bool typed = false;
    for (auto& [k, v] : a.headers) {
      out += k + ": " + v + "\r\n";
      typed = typed || k == "Content-Type";
    }
    if (!typed) out += "Content-Type: application/json\r\n";
    out += "\r\n" + a.body;
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::send(c, p, left, MSG_NOSIGNAL);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
};

}  // namespace varkel::testing
