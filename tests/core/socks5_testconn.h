// Test helpers for the local proxies: an in-memory Conn for the wire tests (reads hand out scripted
// chunks one per read, so a test decides how the bytes are split, then end of stream; writes are
// recorded), and loopback sockets for the handler tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/tcp.h"

namespace varkel::testing {

class ScriptConn final : public Conn {
 public:
  ScriptConn(asio::any_io_executor ex, std::vector<std::string> chunks)
      : ex_(std::move(ex)), chunks_(chunks.begin(), chunks.end()) {}

  Task<IoResult> read(std::span<uint8_t> buf) override {
    ++reads;
    if (closed) co_return IoResult{0, Error(kClosedConn)};
    if (chunks_.empty()) co_return IoResult{0, Error(kEOF)};
    std::string& front = chunks_.front();
    std::size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.data(), n, buf.data());
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    co_return IoResult{n, Error()};
  }
  Task<IoResult> write(std::span<const uint8_t> buf) override {
    if (closed || fail_writes) co_return IoResult{0, Error(kClosedConn)};
    written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return IoResult{buf.size(), Error()};
  }
  Task<Error> close() override {
    closed = true;
    co_return Error();
  }
  void setReadDeadline(Deadline t) override {
    read_deadline = t;
    ++read_deadline_sets;
  }
  void setWriteDeadline(Deadline t) override {
    write_deadline = t;
    ++write_deadline_sets;
  }
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::string remoteAddr() const override { return "127.0.0.1:2"; }
  asio::any_io_executor executor() const override { return ex_; }

  // Bytes not yet read.
  std::string unread() const {
    std::string s;
    for (const auto& c : chunks_) s += c;
    return s;
  }

  std::string written;
  bool closed = false;
  bool fail_writes = false;
  int reads = 0;
  Deadline read_deadline = kNoDeadline;
  Deadline write_deadline = kNoDeadline;
  int read_deadline_sets = 0;
  int write_deadline_sets = 0;

 private:
  asio::any_io_executor ex_;
  std::deque<std::string> chunks_;
};

// An io_context with one ScriptConn; run() drives a coroutine over it to completion.
struct Script {
  explicit Script(std::vector<std::string> chunks)
      : conn(std::make_shared<ScriptConn>(io.get_executor(), std::move(chunks))) {}
  template <class T>
  T run(Task<T> task) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  }
  asio::io_context io;
  std::shared_ptr<ScriptConn> conn;
};

inline std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace varkel::testing

// ---- loopback rigs for the handler tests --------------------------------------------------------

namespace varkel::testing {

// Runs a test coroutine on io; fails the test (by exception) when it has not finished within
// the limit instead of hanging ctest.
template <class T>
T run_bounded(asio::io_context& io, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  // Accept loops keep io busy, so run until the task itself is done.
  auto until = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("test coroutine did not finish in time");
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return fut.get();
}

// A listening socket on 127.0.0.1 with a free port.
inline std::shared_ptr<asio::ip::tcp::acceptor> loopback_listener(asio::io_context& io) {
  return std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

inline uint16_t port_of(const asio::ip::tcp::acceptor& a) { return a.local_endpoint().port(); }

inline Task<std::shared_ptr<TcpConn>> accept_one(asio::ip::tcp::acceptor& a) {
  auto s = co_await a.async_accept(asio::use_awaitable);
  co_return std::make_shared<TcpConn>(std::move(s));
}

inline Task<std::shared_ptr<TcpConn>> dial(uint16_t port) {
  auto c = co_await dialTCP("127.0.0.1", port);
  if (!c.ok()) throw std::runtime_error("dial: " + c.error().text());
  co_return *c;
}

inline Task<void> send(Conn& c, std::string_view s) {
  IoResult r = co_await c.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  if (!r.ok()) throw std::runtime_error("write: " + r.err.text());
}

// Reads exactly n bytes (throws when the stream ends first).
inline Task<std::string> recv_exact(Conn& c, std::size_t n) {
  std::string s(n, '\0');
  Error err = co_await readFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  if (err) throw std::runtime_error("read " + std::to_string(n) + " bytes: " + err.text());
  co_return s;
}

// Reads until the stream ends or fails; what arrived before that.
inline Task<std::string> recv_all(Conn& c, Error* end = nullptr) {
  std::string out;
  uint8_t buf[8192];
  for (;;) {
    IoResult r = co_await c.read(buf);
    if (!r.ok()) {
      if (end) *end = r.err;
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buf), r.n);
  }
}

}  // namespace varkel::testing

namespace varkel::testing {

// Polls pred every few milliseconds until it holds or the limit passes; its last value.
template <class P>
Task<bool> eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Whether a connection is waiting on the listener (accepts it, without waiting, to find out).
inline bool was_reached(asio::ip::tcp::acceptor& a) {
  a.non_blocking(true);
  asio::ip::tcp::socket s(a.get_executor());
  boost::system::error_code ec;
  a.accept(s, ec);
  a.non_blocking(false);
  return !ec;
}

// A loopback port with nothing listening on it (a moment ago).
inline uint16_t closed_port(asio::io_context& io) {
  auto a = loopback_listener(io);
  uint16_t p = port_of(*a);
  a->close();
  return p;
}

// Expectations inside test coroutines (GCC 12 cannot take co_await inside the EXPECT macros).

// The next want.size() bytes are want.
inline Task<void> expect_recv(Conn& c, std::string want) {
  std::string got = co_await recv_exact(c, want.size());
  EXPECT_EQ(got, want);
}

// Everything until the stream ends (orderly, or reset by a peer that left bytes unread) is want.
inline Task<void> expect_end(Conn& c, std::string want) {
  Error end;
  std::string got = co_await recv_all(c, &end);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(end.ok());
}

template <class P>
Task<void> expect_eventually(P pred) {
  bool ok = co_await eventually(std::move(pred));
  EXPECT_TRUE(ok) << "condition not reached in time";
}

}  // namespace varkel::testing
