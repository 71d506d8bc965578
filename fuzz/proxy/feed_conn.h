// A client connection made of the fuzz input: hands it out in pieces of a chosen size, then end
// of stream; swallows what is written.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/base/conn.h"

namespace varkel::fuzzing {

class FeedConn final : public Conn {
 public:
  FeedConn(const uint8_t* data, std::size_t size, std::size_t piece, asio::any_io_executor ex)
      : data_(data), size_(size), piece_(std::max<std::size_t>(piece, 1)), ex_(std::move(ex)) {}

  Task<IoResult> read(std::span<uint8_t> buf) override {
    if (pos_ >= size_) co_return IoResult{0, Error(kEOF)};
    std::size_t n = std::min({buf.size(), piece_, size_ - pos_});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    co_return IoResult{n, Error()};
  }
  Task<IoResult> write(std::span<const uint8_t> buf) override { co_return IoResult{buf.size(), Error()}; }
  Task<Error> close() override { co_return Error(); }
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::string remoteAddr() const override { return "127.0.0.1:2"; }
  asio::any_io_executor executor() const override { return ex_; }

  std::size_t consumed() const { return pos_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  asio::any_io_executor ex_;
};

// Runs task to completion on io and returns its value.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace varkel::fuzzing
