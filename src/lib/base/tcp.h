// TCP connections as Conn, dialling with a time-out and an optional local bind, and address texts.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/conn.h"
#include "lib/base/namespace.h"

namespace varkel::base {

// The local address a socket was to use no longer exists on this machine (EADDRNOTAVAIL): the
// interface it belonged to went away or was renumbered.
inline constexpr Sentinel kAddrNotAvailable{"cannot assign requested address"};

// Maps an Asio/system error to an Error: end of stream → kEOF, aborted → kCanceled, time-out
// errors → kTimeout; the text is the system's message with its first letter lower-cased
// ("connection refused"), the way the error texts here are written.
Error errorFrom(const boost::system::error_code& ec);

// True for the accept failures a listener outlives: an interrupted call, a connection the peer
// dropped before it was taken, and a momentary lack of descriptors, buffers or memory. A listener
// that sees one waits a moment and accepts again; any other failure ends it.
bool passingAcceptError(const boost::system::error_code& ec);

// Reads what the socket holds without waiting: n > 0; or n == 0 with no error when nothing is
// there yet; or the end of the stream or an error.
IoResult readNow(asio::ip::tcp::socket& sock, std::span<uint8_t> buf);

// "host:port" with IPv6 hosts in brackets.
std::string endpointText(const asio::ip::tcp::endpoint& ep);
std::string joinHostPort(std::string_view host, uint16_t port);

// host:port split at the last colon by the standard network rules: an IPv6 host must be in
// brackets, which are removed; an unbracketed host holds no colon; the port must be present (it
// may be empty). Errors read "address ADDR: <why>". Every place that decides something by a
// destination's host and then dials it uses this one split, so both see the same host.
struct HostPort {
  std::string host, port;
};
Result<HostPort> splitHostPort(std::string_view addr);

// Why host may not be dialled, or no error. A name the resolver would read differently from the
// text that was routed (a NUL ends a C string) or an empty name (which the resolver reads as
// this machine) must never reach a socket: it refuses NUL, every other control byte and DEL.
Error dialHostError(std::string_view host);

class TcpConn : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);
  ~TcpConn() override;

  Task<IoResult> read(std::span<uint8_t> buf) override;
  Task<IoResult> write(std::span<const uint8_t> buf) override;
  Task<Error> close() override;
  bool canCloseWrite() const override { return true; }
  Task<Error> closeWrite() override;
  void setReadDeadline(Deadline t) override;
  void setWriteDeadline(Deadline t) override;
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  asio::any_io_executor executor() const override { return executor_; }

  asio::ip::tcp::socket& socket() { return socket_; }
  // Closes at once (no coroutine needed).
  void closeNow();
  Task<Error> abort() override;
  // Closes at once with a reset (SO_LINGER 0) instead of a FIN.
  void abortNow();

 private:
  struct Side {
    explicit Side(const asio::any_io_executor& ex) : timer(ex) {}
    Deadline deadline = kNoDeadline;
    asio::steady_timer timer;
    asio::cancellation_signal sig;
    bool pending = false;
    bool fired = false;  // the deadline cancelled the pending operation
    uint64_t gen = 0;    // invalidates stale timer waits
  };
  void arm(Side& s);
  void setDeadlineOn(Side& s, Deadline t);
  Error finishError(const Side& s, const boost::system::error_code& ec) const;

  // Writes completed at once in a row before one goes through the loop (see write).
  static constexpr unsigned kInlineWrites = 16;

  asio::any_io_executor executor_;
  asio::ip::tcp::socket socket_;
  unsigned inlineWrites_ = 0;
  Side rd_, wr_;
  bool closed_ = false;
  std::string local_, remote_;
};

struct DialOptions {
  DialOptions() {}  // not an aggregate: GCC 12 destroys brace-initialized coroutine arguments twice
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  // Local address to bind before connecting (empty: none).
  std::string bindIP;
  // Called with the socket's descriptor after bind and before connect, for platform options such
  // as binding to an interface. An error aborts this attempt.
  std::function<Error(int fd)> control;
  bool keepAlive = true;
};

// Resolves host (off the calling thread) and connects to the addresses in turn, all within the
// time-out. Errors read "dial tcp HOST:PORT: <cause>".
Task<Result<std::shared_ptr<TcpConn>>> dialTCP(std::string_view host, uint16_t port, DialOptions opts = DialOptions());

}  // namespace varkel::base
