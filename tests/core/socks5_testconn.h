// An in-memory Conn for the proxies' wire tests: reads hand out scripted chunks one per read (so a
// test decides how the bytes are split), then end of stream; writes are recorded.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/conn.h"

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
  void set_read_deadline(Deadline t) override {
    read_deadline = t;
    ++read_deadline_sets;
  }
  void set_write_deadline(Deadline t) override {
    write_deadline = t;
    ++write_deadline_sets;
  }
  std::string local_addr() const override { return "127.0.0.1:1"; }
  std::string remote_addr() const override { return "127.0.0.1:2"; }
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
