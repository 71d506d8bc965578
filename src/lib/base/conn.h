// Conn: the one network-connection interface. TCP sockets, multiplexer streams, VMess and
// obfuscated connections implement it; the relay and the proxies only see Conn.
//
// Threading: a Conn belongs to the executor it was made on (the `net` io_context). Every method
// is called on that executor. One read and one write may be outstanding at the same time.
//
// Deadlines: a read (write) deadline is an absolute time after which a pending or future read
// (write) fails with a time-out error, until the deadline is moved or cleared (kNoDeadline).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lib/base/error.h"
#include "lib/base/namespace.h"

namespace varkel::base {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into buf: n > 0 and no error, or n == 0 and an error (end of stream
  // is an error with kind kEof).
  virtual Task<IoResult> read(std::span<uint8_t> buf) = 0;
  // Writes all of buf: n == buf.size() and no error, or the count already written and the error.
  virtual Task<IoResult> write(std::span<const uint8_t> buf) = 0;
  // Closes both directions and wakes pending operations. Safe to call more than once.
  virtual Task<Error> close() = 0;
  // Ends the sending side (half-close) when the connection supports it.
  virtual bool canCloseWrite() const { return false; }
  virtual Task<Error> closeWrite();
  // Ends the connection so that the far side sees a failure rather than a normal end (a TCP
  // reset, a multiplexer stream reset), where the connection has such a form; otherwise the same
  // as close. Safe to call more than once, and before or after close.
  virtual Task<Error> abort() { return close(); }

  virtual void setReadDeadline(Deadline t) = 0;
  virtual void setWriteDeadline(Deadline t) = 0;
  void setDeadline(Deadline t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  // "host:port" texts (IPv6 hosts in brackets).
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;

  virtual asio::any_io_executor executor() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly buf.size() bytes. A stream that ends before the first byte gives kEOF; one that
// ends part-way gives kUnexpectedEOF.
Task<Error> readFull(Conn& c, std::span<uint8_t> buf);

}  // namespace varkel::base
