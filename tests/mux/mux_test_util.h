// Test helpers for the multiplexer: a loopback TCP pair, a raw peer that reads and writes frames
// by hand, a connection whose writes can be held, log capture and a coroutine runner that insists
// everything a test started has ended.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/log.h"
#include "lib/base/tcp.h"
#include "lib/mux/mux.h"

namespace varkel::mux::test {

using namespace std::chrono_literals;
using asio::ip::tcp;

// ASSERT for coroutines: records the failure and leaves the test body.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

// Runs a test body on a fresh io_context. The body must end everything it started (sessions,
// connections, background tasks): the context has to run out of work.
inline void run(Task<void> body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  io.run_for(limit);
  EXPECT_TRUE(finished) << "the test body did not finish";
  EXPECT_TRUE(io.stopped()) << "work was left running after the test body";
  if (failure) std::rethrow_exception(failure);
}

struct TcpPair {
  std::shared_ptr<TcpConn> a, b;
};

inline Task<TcpPair> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket s1(ex);
  co_await s1.async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket s2 = co_await acc.async_accept(asio::use_awaitable);
  s1.set_option(tcp::no_delay(true));
  s2.set_option(tcp::no_delay(true));
  co_return TcpPair{std::make_shared<TcpConn>(std::move(s1)), std::make_shared<TcpConn>(std::move(s2))};
}

struct Frame {
  uint8_t type = 0xff;
  uint32_t id = 0;
  Bytes payload;
  Error err;  // the connection failed or ended instead
};

inline std::string describe(const Frame& f) {
  if (f.err) return "error(" + f.err.text() + ")";
  return "frame(type=" + std::to_string(f.type) + " id=" + std::to_string(f.id) +
         " len=" + std::to_string(f.payload.size()) + ")";
}

// The far side of a session, speaking the wire format by hand.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<TcpConn> c) : c_(std::move(c)) {}
  const std::shared_ptr<TcpConn>& conn() const { return c_; }

  Task<Frame> read() {
    Frame f;
    uint8_t h[kHeaderSize];
    if (Error e = co_await readFull(*c_, h)) {
      f.err = e;
      co_return f;
    }
    FrameHeader hd = decodeHeader(h);
    f.type = hd.type;
    f.id = hd.id;
    f.payload.resize(hd.length);
    if (hd.length > 0) {
      if (Error e = co_await readFull(*c_, f.payload)) f.err = e;
    }
    co_return f;
  }

  Task<Error> send_bytes(Bytes b) {
    IoResult r = co_await c_->write(b);
    co_return r.err;
  }
  static Bytes frame(uint8_t type, uint32_t id, ByteSpan payload) {
    Bytes b(kHeaderSize + payload.size());
    encodeHeader(b.data(), FrameHeader{type, id, static_cast<uint32_t>(payload.size())});
    if (!payload.empty()) std::memcpy(b.data() + kHeaderSize, payload.data(), payload.size());
    return b;
  }
  Task<Error> send(uint8_t type, uint32_t id) { co_return co_await send_bytes(frame(type, id, ByteSpan())); }
  Task<Error> send(uint8_t type, uint32_t id, Bytes payload) {
    co_return co_await send_bytes(frame(type, id, payload));
  }
  Task<Error> window(uint32_t id, uint32_t grant) {
    Bytes v(4);
    putLe32(v.data(), grant);
    co_return co_await send(kFrameWindow, id, v);
  }

  // Sends a ping and returns every frame that arrived before its pong: since the session handles
  // frames in order, everything sent before the ping has been processed by then.
  Task<std::vector<Frame>> sync() {
    std::vector<Frame> seen;
    if (co_await send(kFramePing, 0)) co_return seen;
    for (;;) {
      Frame f = co_await read();
      if (f.err || f.type == kFramePong) {
        if (f.err) seen.push_back(f);
        co_return seen;
      }
      seen.push_back(std::move(f));
    }
  }

  // Reads frames until `total` data bytes arrived; returns the data frames' payload sizes.
  // Frames of other types are kept in `others`.
  Task<std::vector<std::size_t>> read_data(std::size_t total, Bytes* data = nullptr,
                                           std::vector<Frame>* others = nullptr) {
    std::vector<std::size_t> sizes;
    std::size_t got = 0;
    while (got < total) {
      Frame f = co_await read();
      if (f.err) break;
      if (f.type != kFrameData) {
        if (others) others->push_back(std::move(f));
        continue;
      }
      sizes.push_back(f.payload.size());
      got += f.payload.size();
      if (data) data->insert(data->end(), f.payload.begin(), f.payload.end());
    }
    co_return sizes;
  }

 private:
  std::shared_ptr<TcpConn> c_;
};

// A connection whose writes can be held, as if the far side had stopped reading.
class GateConn final : public Conn {
 public:
  GateConn(ConnPtr inner, const asio::any_io_executor& ex)
      : inner_(std::move(inner)), gate_(ex, Clock::time_point::max()) {}
  void hold() { held_ = true; }
  void release() {
    held_ = false;
    gate_.cancel();
  }
  Task<IoResult> read(std::span<uint8_t> buf) override { co_return co_await inner_->read(buf); }
  Task<IoResult> write(std::span<const uint8_t> buf) override {
    while (held_ && !closed_) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return IoResult{0, Error(kClosedConn)};
    co_return co_await inner_->write(buf);
  }
  Task<Error> close() override {
    closed_ = true;
    gate_.cancel();
    co_return co_await inner_->close();
  }
  void setReadDeadline(Deadline t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(Deadline t) override { inner_->setWriteDeadline(t); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  asio::any_io_executor executor() const override { return inner_->executor(); }

 private:
  ConnPtr inner_;
  asio::steady_timer gate_;
  bool held_ = false;
  bool closed_ = false;
};

// Collects log lines (without their date and time) while alive.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      // "YYYY/MM/DD HH:MM:SS " comes first.
      lines_.emplace_back(line.size() > 20 ? line.substr(20) : line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Closes a session and a connection when a test body leaves early.
struct Cleanup {
  SessionPtr sess;
  std::shared_ptr<TcpConn> conn;
  ~Cleanup() {
    if (sess) sess->close();
    if (conn) conn->closeNow();
  }
};

// Counts running tasks; wait() returns when all have called done().
class WaitGroup {
 public:
  explicit WaitGroup(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void add(int n = 1) { count_ += n; }
  void done() {
    if (--count_ == 0) timer_.cancel();
  }
  Task<void> wait() {
    while (count_ > 0) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  int count_ = 0;
  asio::steady_timer timer_;
};

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Task<void> sleep(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Deterministic bytes for a stream: a xorshift sequence seeded per stream.
inline Bytes pattern(std::size_t n, uint64_t seed) {
  Bytes b(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<uint8_t>(x);
  }
  return b;
}

}  // namespace varkel::mux::test
