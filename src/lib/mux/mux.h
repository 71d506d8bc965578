// The stream multiplexer: many independent byte streams over one connection (a bridge's
// obfuscated connection in the product, any Conn in tests).
//
// Wire frame: a 9-byte header, then the payload.
//   offset 0, 1 byte : frame type (kFrameOpen ... kFramePong; other types are read and ignored)
//   offset 1, 4 bytes: stream id, u32 little-endian (0 for ping and pong)
//   offset 5, 4 bytes: payload length, u32 little-endian, at most 32768
// Little-endian on purpose: the peers were written that way, unlike the big-endian obfs and VMess
// framing around and beside it.
//
// Flow control: every stream starts with 1 MiB of send credit; the receiver returns credit with
// kFrameWindow once its reader has consumed at least 256 KiB, and credit never exceeds 4 MiB.
// The receiving side buffers at most 1 MiB per stream: a peer that sends more (or a local reader
// that falls that far behind) gets the stream reset instead of stalling the whole session.
//
// Liveness: a ping every pingInterval; when nothing at all has arrived for more than
// pingTimeout the session is torn down.
//
// Threading: a Session and its Streams live on the executor of the connection underneath (one
// loop); every method is called there. No locks: the frame writer is one coroutine per session
// that drains a queue of control frames and a FIFO of stream writers, one frame per writer per
// turn, so parallel streams share the connection fairly. A stream used from another loop goes
// through onLoop, which runs each of its operations on the session's loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/task_scope.h"

namespace varkel::mux {

// Frame types.
inline constexpr uint8_t kFrameOpen = 0;    // new stream's id; payload: the stream's target text
inline constexpr uint8_t kFrameData = 1;    // 1..32768 bytes of stream data
inline constexpr uint8_t kFrameFin = 2;     // the sender will write no more on this stream
inline constexpr uint8_t kFrameReset = 3;   // stream aborted
inline constexpr uint8_t kFramePing = 4;    // id 0; answered with kFramePong
inline constexpr uint8_t kFrameWindow = 5;  // payload: u32 little-endian credit increment
inline constexpr uint8_t kFramePong = 6;    // id 0

inline constexpr std::size_t kHeaderSize = 9;
inline constexpr std::size_t kMaxPayload = 32768;
inline constexpr std::size_t kInitialCredit = 1 << 20;  // 1 MiB
inline constexpr std::size_t kMaxCredit = 4 << 20;      // 4 MiB
inline constexpr std::size_t kMaxBuffered = 1 << 20;    // receive limit per stream
inline constexpr std::size_t kGrantThreshold = 256 << 10;
inline constexpr std::size_t kMaxStreams = 4096;

struct FrameHeader {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t length = 0;
};

// Writes the 9 header bytes to out.
void encodeHeader(uint8_t* out, const FrameHeader& h);
// Reads the 9 header bytes at in. The length is returned as sent; callers reject > kMaxPayload.
FrameHeader decodeHeader(const uint8_t* in);

// Errors. Compare with Error::is(); kErrTimeout reports itself as a time-out (and temporary).
inline constexpr Sentinel kErrPayloadTooBig{"mux: payload too big"};
inline constexpr Sentinel kErrSessionClosed{"mux: session closed", ErrKind::kClosed};
inline constexpr Sentinel kErrTooManyStreams{"mux: too many streams"};
inline constexpr Sentinel kErrOpenTimeout{"mux: open timeout"};
inline constexpr Sentinel kErrStreamClosed{"mux: stream closed", ErrKind::kClosed};
inline constexpr Sentinel kErrStreamReset{"mux: stream reset by peer"};
inline constexpr Sentinel kErrTimeout{"mux: i/o timeout", ErrKind::kTimeout};

// One multiplexed stream. A network connection (Conn): read, write (on failure, the count of
// bytes already sent plus the error), close, closeWrite (sends kFrameFin), socket-like deadlines
// (an expired one gives kErrTimeout); its addresses are those of the session's connection.
//
// read: buffered data first, then kErrStreamReset after a reset, end-of-file after the peer's
// FIN or a local close, kErrSessionClosed once the session has ended.
// close: never sends kFrameReset; sends kFrameFin unless one was sent or the stream was reset.
// abort: sends kFrameReset unless the stream already left the table, so the peer drops it too.
// The stream leaves the session's table when it is closed, reset, or its session ends.
class Stream : public Conn {
 public:
  virtual uint32_t id() const = 0;
  // The target text of the stream's kFrameOpen.
  virtual const std::string& target() const = 0;

 protected:
  Stream() = default;
};

using StreamPtr = std::shared_ptr<Stream>;

// Called in a task of its own for every stream the far side opens. The session keeps a copy of
// the function alive for as long as that task runs; the task is cancelled when the session ends.
using Handler = std::function<Task<void>(StreamPtr)>;

struct SessionOptions {
  SessionOptions() {}  // not an aggregate: GCC 12 destroys brace-initialised coroutine arguments twice
  // Tests shorten these; the defaults are what peers expect.
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(10);
  std::chrono::nanoseconds pingTimeout = std::chrono::seconds(40);
  // The owner's scope (a service's, say): the session's tasks run in a scope inside it, so
  // cancelling it ends the session. Null: the session's scope stands alone. Must outlive the
  // call only.
  TaskScope* scope = nullptr;
};

class Session {
 public:
  virtual ~Session() = default;

  // Opens a stream with the next id (the first is 1) and sends its kFrameOpen with target as the
  // payload; completes once that frame has been handed to the connection. Errors:
  // kErrSessionClosed, kErrTooManyStreams, kErrPayloadTooBig, or the connection's write error.
  virtual Task<Result<StreamPtr>> open(std::string target) = 0;
  // open() bounded by limit: kErrOpenTimeout when it has not finished in time; a stream that
  // the open produces later is closed.
  virtual Task<Result<StreamPtr>> openTimeout(std::string target, std::chrono::nanoseconds limit) = 0;

  // Ends the session: closes the connection, finishes every stream, wakes every blocked call.
  // Safe to call more than once.
  virtual void close() = 0;
  // True once the session has ended (closed here, by the connection failing or ending, by an
  // oversized frame, or by the peer's silence).
  virtual bool isClosed() const = 0;
  // Completes when the session has ended (at once if it already has).
  virtual Task<void> done() = 0;

  // Streams in the table.
  virtual std::size_t activeStreams() const = 0;
  // Round-trip time of the last answered ping; zero before the first answer.
  virtual std::chrono::nanoseconds rtt() const = 0;
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;
  // The loop the session and its streams live on.
  virtual asio::any_io_executor executor() const = 0;
};

using SessionPtr = std::shared_ptr<Session>;

// The stream s (of a session on another loop) for use on the loop here: each read, write, close
// and deadline of the result runs on s's own loop and the caller resumes on here; its executor()
// is here. s itself is let go on its own loop. s when both loops are the same.
StreamPtr onLoop(StreamPtr s, const asio::any_io_executor& here);

// Starts a session over conn: its reader, its frame writer and its liveness loop run until the
// session ends. With a handler the session accepts streams the far side opens; without one it
// refuses them with kFrameReset (nobody would ever read or close them).
//
// Every task of a session belongs to the session's scope. Ending the session cancels the
// handlers still running; cancelling the owner's scope (SessionOptions::scope) ends the session.
SessionPtr newSession(ConnPtr conn, Handler handler = nullptr, SessionOptions opts = SessionOptions());

}  // namespace varkel::mux
