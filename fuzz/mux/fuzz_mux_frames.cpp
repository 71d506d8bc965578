// Feeds arbitrary bytes to a session's frame reader, as a hostile bridge or client would, with
// streams being read, written and closed meanwhile. Whatever arrives, the session may only end
// itself: no crash, no leak, no hang, no unbounded memory.
//
// Input: byte 0 picks the setup (bit 0: the session accepts streams through a handler, otherwise
// it opens two streams itself; bit 1: streams answer with more than their initial credit, so
// writers wait for frameWindow), byte 1 the size of the pieces the connection hands out (mostly
// large, sometimes a few bytes, to split headers); the rest is the byte stream from the far side,
// followed by end-of-file.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/base/log.h"
#include "lib/mux/mux.h"

namespace {

using namespace varkel;

// The far side: hands out the input piece by piece (yielding each time, so streams run in
// between), then end-of-file; swallows everything written.
class FeedConn final : public Conn {
 public:
  FeedConn(const uint8_t* data, std::size_t size, std::size_t piece, asio::any_io_executor ex)
      : data_(data, data + size), piece_(piece), ex_(std::move(ex)) {}

  Task<IoResult> read(std::span<uint8_t> buf) override {
    co_await asio::post(ex_, asio::use_awaitable);
    if (closed_) co_return IoResult{0, Error(kClosedConn)};
    if (pos_ >= data_.size()) co_return IoResult{0, Error(kEOF)};
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{n, Error()};
  }
  Task<IoResult> write(std::span<const uint8_t> buf) override {
    co_await asio::post(ex_, asio::use_awaitable);
    if (closed_) co_return IoResult{0, Error(kClosedConn)};
    co_return IoResult{buf.size(), Error()};
  }
  Task<Error> close() override {
    closed_ = true;
    co_return Error();
  }
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::string remoteAddr() const override { return "127.0.0.1:2"; }
  asio::any_io_executor executor() const override { return ex_; }

 private:
  std::vector<uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t piece_;
  bool closed_ = false;
  asio::any_io_executor ex_;
};

bool g_big_answer = false;

// What an application does with a stream: read some, answer, half-close, read to the end, close.
Task<void> use_stream(mux::StreamPtr st) {
  std::vector<uint8_t> buf(4096);
  std::size_t total = 0;
  for (int round = 0;; round++) {
    IoResult r = co_await st->read(buf);
    if (!r.ok()) break;
    total += r.n;
    if (round == 0) {
      std::vector<uint8_t> answer(g_big_answer ? mux::kInitialCredit + 1000 : 1000, 0x42);
      co_await st->write(answer);
      co_await st->closeWrite();
    }
    if (total > (2u << 20)) break;
  }
  co_await st->close();
}

Task<void> opener(mux::SessionPtr sess) {
  for (int i = 0; i < 2; i++) {
    auto st = co_await sess->open("exit-route");
    if (!st.ok()) co_return;
    asio::co_spawn((*st)->executor(), use_stream(*st), asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setLogSink([](std::string_view) {});  // the session's log lines are expected here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  bool listener = data[0] & 1;
  g_big_answer = data[0] & 2;
  std::size_t piece = data[1] < 16 ? 1 + data[1] : static_cast<std::size_t>(data[1]) * 257;
  asio::io_context io(1);
  auto conn = std::make_shared<FeedConn>(data + 2, size - 2, piece, io.get_executor());
  mux::SessionOptions opts;
  mux::SessionPtr sess = listener ? mux::newSession(conn, use_stream, opts) : mux::newSession(conn, nullptr, opts);
  if (!listener) asio::co_spawn(io, opener(sess), asio::detached);
  io.run();
  // The input ended with end-of-file, which ends the session and with it every stream.
  if (!sess->isClosed() || sess->activeStreams() != 0) __builtin_trap();
  return 0;
}
