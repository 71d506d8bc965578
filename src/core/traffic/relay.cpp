#include "core/traffic/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#ifndef _WIN32
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#else
#include <winsock2.h>
#endif

#include <cerrno>
#include <mutex>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "lib/base/buffer_pool.h"
#include "lib/base/readiness.h"
#include "lib/base/tcp.h"

namespace varkel::traffic {

namespace {

// Size of the first read of a non-socket source; a read that fills it switches to a pooled buffer.
constexpr std::size_t kSmallRead = 2048;
// Largest write of an upload towards a VMess upstream (see copyAndSignal).
constexpr std::size_t kProgressStep = std::size_t{32} << 10;
// Free buffers a thread keeps for reuse.
constexpr std::size_t kPoolKeep = 64;

using RelayPool = BufferPool<kRelayBufferSize, kPoolKeep>;
using RelayBuffer = PooledBuffer<RelayPool>;

CopyEnd endOf(const Error& readErr) { return readErr.eof() ? CopyEnd::kSourceEnded : CopyEnd::kSourceFailed; }

#ifndef _WIN32
// Between two TCP sockets the bytes go through a pipe with splice(2): the kernel hands the
// received pages on to the sending socket, so they are neither copied into user space nor back.
// The pipe is held only while data moves, like a copy buffer, and is pooled per thread; only an
// empty pipe goes back to the pool, and the pool keeps pipes only while some copy on its thread
// may want one: once the last ends, its descriptors are closed, so a program at rest holds none.
constexpr int kPipeSize = 256 * 1024;  // bytes one splice moves at most; the pages are the sockets'
constexpr std::size_t kPipeKeep = 16;  // each kept pipe costs two descriptors

struct Pipe {
  int r = -1, w = -1;
};

class PipePool {
 public:
  static PipePool& local() {
    thread_local PipePool p;
    return p;
  }
  ~PipePool() { drop(); }
  // A copy that may take pipes starts and ends.
  void enter() { ++users_; }
  void leave() {
    if (--users_ == 0) drop();
  }
  // Nothing when no pipe can be made (out of descriptors): the caller copies instead.
  std::optional<Pipe> take() {
    if (!free_.empty()) {
      Pipe p = free_.back();
      free_.pop_back();
      ++taken_;
      return p;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    // A larger pipe moves more per call; without it (the user's pipe allowance is used up) the
    // default size still works.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    ++taken_;
    return Pipe{fds[0], fds[1]};
  }
  // Back from a copy: kept when empty and there is room, closed otherwise.
  void give(Pipe p, bool empty) {
    --taken_;
    if (!empty || free_.size() >= kPipeKeep) {
      closePipe(p);
    } else {
      free_.push_back(p);
    }
  }
  std::size_t idle() const { return free_.size(); }
  std::size_t taken() const { return taken_; }

 private:
  static void closePipe(const Pipe& p) {
    ::close(p.r);
    ::close(p.w);
  }
  void drop() {
    for (const Pipe& p : free_) closePipe(p);
    free_.clear();
  }
  std::vector<Pipe> free_;
  std::size_t users_ = 0, taken_ = 0;
};

struct PipeUser {
  PipeUser() { PipePool::local().enter(); }
  ~PipeUser() { PipePool::local().leave(); }
  PipeUser(const PipeUser&) = delete;
  PipeUser& operator=(const PipeUser&) = delete;
};

// One pipe of the thread's pool, with the count of bytes it holds. A pipe that still holds bytes
// (the copy was cut) is closed rather than given back.
class PipeLease {
 public:
  PipeLease() = default;
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  ~PipeLease() { reset(); }
  explicit operator bool() const { return p_.has_value(); }
  bool acquire() {
    if (!p_) p_ = PipePool::local().take();
    return p_.has_value();
  }
  void reset() {
    if (!p_) return;
    PipePool::local().give(*p_, held == 0);
    p_.reset();
    held = 0;
  }
  int r() const { return p_->r; }
  int w() const { return p_->w; }
  std::size_t held = 0;

 private:
  std::optional<Pipe> p_;
};

// A write into a socket whose peer is gone raises SIGPIPE unless the call says otherwise, and
// splice(2) cannot say so: such a write must come back as an error, not end the process. A
// handler someone installed is left alone.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && (old.sa_flags & SA_SIGINFO) == 0) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

#endif

// A TCP source: wait until the socket is readable without holding a buffer, then copy while the
// socket has data, and give the buffer back once a read finds it drained. Reads go straight to
// the socket, one system call per chunk: no readiness query per chunk, no trip through the event
// loop while data is waiting.
Task<CopyEnd> copyFromSocket(Conn& dst, TcpConn& src, Counter& counter, uint64_t& moved,
                             std::size_t writeStep = kRelayBufferSize) {
  RelayBuffer buf;
  auto& sock = src.socket();
  for (;;) {
    if (!buf) {
      auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec || !sock.is_open()) co_return CopyEnd::kSourceFailed;  // closed under us, or the descriptor is gone
      buf.acquire();
    }
    IoResult r = readNow(sock, buf.span());
    if (r.err) co_return endOf(r.err);
    if (r.n == 0) {
      buf.reset();
      continue;
    }
    counter.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
    for (std::size_t off = 0; off < r.n;) {
      std::size_t k = std::min(writeStep, r.n - off);
      IoResult w = co_await dst.write(buf.span().subspan(off, k));
      if (!w.ok()) co_return CopyEnd::kSinkFailed;
      moved += k;
      off += k;
    }
  }
}

#ifndef _WIN32
// Both ends TCP sockets: splice through a pipe. The same steps as copyFromSocket: wait for
// readability without holding a pipe, move what the socket holds, give the pipe back once the
// socket is drained. Every byte taken from the source is counted and then written out before
// the next is taken, so the pipe is empty whenever the source is read (an EAGAIN there means
// the socket is drained, never that the pipe is full) and when the source's end is reported.
Task<CopyEnd> copyBySplice(TcpConn& dst, TcpConn& src, Counter& counter, uint64_t& moved) {
  auto& in = src.socket();
  auto& out = dst.socket();
  PipeUser user;  // declared before the lease: its pipe goes back before the pool may close all
  PipeLease pipe;
  for (;;) {
    if (!pipe) {
      auto [ec] = co_await in.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec || !in.is_open()) co_return CopyEnd::kSourceFailed;
      if (!pipe.acquire()) co_return co_await copyFromSocket(dst, src, counter, moved);
    }
    ssize_t n = ::splice(in.native_handle(), nullptr, pipe.w(), nullptr, std::size_t(kPipeSize),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return CopyEnd::kSourceEnded;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pipe.reset();
        continue;
      }
      co_return CopyEnd::kSourceFailed;
    }
    counter.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    pipe.held = std::size_t(n);
    while (pipe.held > 0) {
      if (!out.is_open()) co_return CopyEnd::kSinkFailed;
      ssize_t m =
          ::splice(pipe.r(), nullptr, out.native_handle(), nullptr, pipe.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        pipe.held -= std::size_t(m);
        moved += std::size_t(m);
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && errno == EAGAIN) {
        auto [ec] = co_await out.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return CopyEnd::kSinkFailed;
      } else {
        co_return CopyEnd::kSinkFailed;
      }
    }
  }
}

// Prepares a socket pair for copyBySplice; false when it cannot be used.
bool spliceReady(TcpConn& dst, TcpConn& src) {
  if (!dst.socket().is_open() || !src.socket().is_open()) return false;
  // Writing into the socket through a pipe waits in the kernel unless the socket itself is
  // non-blocking (the flag on the call covers only the pipe).
  boost::system::error_code ec;
  dst.socket().native_non_blocking(true, ec);
  if (ec) return false;
  ignoreSigpipe();
  return true;
}
#endif

// A source that can wait for data without a buffer (VMess): wait, then read with a pooled buffer,
// and keep it only while reads fill it. Such a source's read hands over everything that is ready,
// so a read that does not fill the buffer means the source is drained for now.
Task<CopyEnd> copyWhenReady(Conn& dst, Conn& src, ReadinessWaiter& ready, Counter& counter, uint64_t& moved) {
  RelayBuffer buf;
  for (;;) {
    if (!buf) {
      co_await ready.waitReadable();
      buf.acquire();
    }
    IoResult r = co_await src.read(buf.span());
    if (!r.ok()) co_return endOf(r.err);
    counter.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
    IoResult w = co_await dst.write(buf.span().first(r.n));
    if (!w.ok()) co_return CopyEnd::kSinkFailed;
    moved += r.n;
    if (r.n < kRelayBufferSize) buf.reset();
  }
}

// Any other source: a small read first; a read that fills it means data is flowing, so take a
// pooled buffer, and give it back when a read comes back no larger than the small read.
Task<CopyEnd> copyGeneric(Conn& dst, Conn& src, Counter& counter, uint64_t& moved) {
  RelayBuffer buf;
  std::unique_ptr<uint8_t[]> small;
  for (;;) {
    std::span<uint8_t> b;
    if (buf) {
      b = buf.span();
    } else {
      if (!small) small = std::make_unique<uint8_t[]>(kSmallRead);
      b = {small.get(), kSmallRead};
    }
    IoResult r = co_await src.read(b);
    if (!r.ok()) co_return endOf(r.err);
    counter.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
    IoResult w = co_await dst.write(b.first(r.n));
    if (!w.ok()) co_return CopyEnd::kSinkFailed;
    moved += r.n;
    if (!buf && r.n == kSmallRead) {
      buf.acquire();
    } else if (buf && r.n <= kSmallRead) {
      buf.reset();
    }
  }
}

// Tells relays that their client has ended its sending side (a FIN) or failed, also while
// nobody reads the client: a copy stuck writing to a server that reads nothing would never read
// that end itself. The kernel reports exactly this event (EPOLLRDHUP) on an epoll set of our own,
// so data arriving from clients wakes nothing here; the set is one descriptor watched by the
// event loop. One set per thread and event loop, shared by the relays running there and closed
// with the last of them.
#ifdef _WIN32
// Windows reports no end of a peer's data without reading it: pairs there wait as before.
class HangupWatch {
 public:
  static std::shared_ptr<HangupWatch> local(const asio::any_io_executor&) { return nullptr; }
  uint64_t add(SOCKET, std::function<void()>) { return 0; }
  void remove(uint64_t, SOCKET, bool) {}
};
#else
class HangupWatch : public std::enable_shared_from_this<HangupWatch> {
 public:
  // The set of the calling thread for ex's event loop; nullptr when none can be made.
  static std::shared_ptr<HangupWatch> local(const asio::any_io_executor& ex) {
    thread_local std::weak_ptr<HangupWatch> current;
    thread_local const void* currentCtx = nullptr;
    const void* ctx = &asio::query(ex, asio::execution::context);
    auto w = current.lock();
    if (w && currentCtx == ctx) return w;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return nullptr;
    w = std::make_shared<HangupWatch>(ex, ep);
    w->arm();
    current = w;
    currentCtx = ctx;
    return w;
  }

  HangupWatch(const asio::any_io_executor& ex, int ep) : ep_(ep), sd_(ex, ep) {}

  // onEnd runs once, from the event loop, when fd's peer has ended its data or the socket failed
  // (at once when that happened already). Returns the watch's id, 0 when fd cannot be watched.
  uint64_t add(int fd, std::function<void()> onEnd) {
    uint64_t id = ++next_;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watches_.emplace(id, std::move(onEnd));
    return id;
  }
  // Ends a watch. fdOpen: fd still names the watched socket (a closed socket has left the set by
  // itself, and its number may already belong to another one).
  void remove(uint64_t id, int fd, bool fdOpen) {
    watches_.erase(id);
    if (fdOpen) (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  void arm() {
    std::weak_ptr<HangupWatch> weak = weak_from_this();
    sd_.async_wait(asio::posix::stream_descriptor::wait_read, [weak](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->drain();
      self->arm();
    });
  }
  void drain() {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(ep_, evs, 64, 0);
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < n; ++i) {
        auto it = watches_.find(evs[i].data.u64);
        if (it == watches_.end()) continue;
        auto onEnd = std::move(it->second);
        watches_.erase(it);
        onEnd();
      }
      if (n < 64) return;
    }
  }

  int ep_;
  asio::posix::stream_descriptor sd_;  // owns ep_
  std::unordered_map<uint64_t, std::function<void()> > watches_;
  uint64_t next_ = 0;
};
#endif

// One relay's shared state: the two copy directions, the client watch and the main coroutine
// meet here. Whoever sees a failure first tears both connections down; the rest find `torn`.
struct RelayState {
  RelayState(const asio::any_io_executor& ex, ConnPtr u, ConnPtr c, std::chrono::steady_clock::duration halfCloseWait)
      : ex(ex),
        up(std::move(u)),
        client(std::move(c)),
        halfCloseWait(halfCloseWait),
        timer(ex, asio::steady_timer::time_point::max()),
        stall(ex) {}
  asio::any_io_executor ex;
  ConnPtr up, client;
  std::chrono::steady_clock::duration halfCloseWait;
  int ended = 0;        // copy directions over
  bool upDone = false;  // the client-to-upstream direction is over
  bool torn = false;    // both connections are being closed
  uint64_t moved = 0;   // bytes written either way: the pair's progress
  asio::steady_timer timer;
  asio::steady_timer stall;  // the bound of an upload stuck behind the client's end
  // The watch for the client's end (TCP clients).
  std::shared_ptr<HangupWatch> hangup;
  TcpConn* tcpClient = nullptr;
  uint64_t hangupId = 0;

  void signal() {
    ++ended;
    timer.cancel();
  }
  Task<void> wait(int n) {
    while (ended < n) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Waits for n directions or until limit has passed; false when the limit passed first.
  Task<bool> waitAtMost(int n, std::chrono::steady_clock::duration limit) {
    timer.expires_after(limit);
    while (ended < n) {
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec) break;  // the limit passed
    }
    timer.expires_at(asio::steady_timer::time_point::max());
    co_return ended >= n;
  }
  // Before the client's descriptor is closed here, or once the relay is over.
  void unwatch() {
    if (hangupId == 0) return;
    hangup->remove(hangupId, tcpClient->socket().native_handle(), tcpClient->socket().is_open());
    hangupId = 0;
  }
};

// Ends both connections at once. A side whose peer must learn that the transfer was cut gets a
// reset (abort); the other is closed. Closing wakes a copy still waiting, so both directions end.
Task<void> tearDown(std::shared_ptr<RelayState> s, bool abortClient, bool abortUp) {
  if (s->torn) co_return;
  s->torn = true;
  s->unwatch();
  s->stall.cancel();
  // Plain statements: GCC 12 mishandles co_await on a conditional expression.
  if (abortUp) {
    (void)co_await s->up->abort();
  } else {
    (void)co_await s->up->close();
  }
  if (abortClient) {
    (void)co_await s->client->abort();
  } else {
    (void)co_await s->client->close();
  }
}

enum class Dir { kUp, kDown };

// What one direction's end means for the pair. A clean end of a source is passed on as a
// half-close; a failure on either side cuts the other side with a reset, so a client never
// takes a broken download for a finished one and a server never takes a dead client for a
// finished request.
Task<void> afterCopy(std::shared_ptr<RelayState> s, Dir dir, CopyEnd end) {
  if (s->torn) co_return;
  Conn& dst = dir == Dir::kUp ? *s->up : *s->client;
  switch (end) {
    case CopyEnd::kSourceEnded:
      if (dst.canCloseWrite()) {
        if (!(co_await dst.closeWrite())) co_return;
        // The end could not be passed on: the destination is gone.
        co_await tearDown(s, dir == Dir::kDown, dir == Dir::kUp);
      } else {
        co_await tearDown(s, false, false);
      }
      co_return;
    case CopyEnd::kSourceFailed: co_await tearDown(s, dir == Dir::kDown, dir == Dir::kUp); co_return;
    case CopyEnd::kSinkFailed: co_await tearDown(s, dir == Dir::kUp, dir == Dir::kDown); co_return;
  }
}

Task<CopyEnd> copyCounted(ConnPtr dst, ConnPtr src, Counter& counter, uint64_t& moved,
                          std::size_t writeStep = kRelayBufferSize) {
  if (auto* tcp = dynamic_cast<TcpConn*>(src.get())) {
    auto* tcpDst = dynamic_cast<TcpConn*>(dst.get());
#ifndef _WIN32
    if (tcpDst != nullptr && spliceReady(*tcpDst, *tcp)) co_return co_await copyBySplice(*tcpDst, *tcp, counter, moved);
#else
    (void)tcpDst;  // no splice: the buffer copy below
#endif
    co_return co_await copyFromSocket(*dst, *tcp, counter, moved, writeStep);
  } else if (auto* ready = dynamic_cast<ReadinessWaiter*>(src.get())) {
    co_return co_await copyWhenReady(*dst, *src, *ready, counter, moved);
  } else {
    co_return co_await copyGeneric(*dst, *src, counter, moved);
  }
}

Task<void> copyAndSignal(std::shared_ptr<RelayState> s, Dir dir, Counter* counter);

// A copy task that failed in an unexpected way must still be counted as finished, or the relay
// would wait forever; nothing is allowed to escape into the event loop either. A cancelled copy
// belongs to a relay that is going away and simply ends.
Task<void> copyOrTearDown(std::shared_ptr<RelayState> s, Dir dir, Counter* counter) {
  bool failed = false;
  try {
    co_await copyAndSignal(s, dir, counter);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failed = true;
  } catch (...) { failed = true; }
  if (!failed) co_return;
  s->signal();
  co_await tearDown(s, true, true);
}

Task<void> copyAndSignal(std::shared_ptr<RelayState> s, Dir dir, Counter* counter) {
  ConnPtr src = dir == Dir::kUp ? s->client : s->up;
  ConnPtr dst = dir == Dir::kUp ? s->up : s->client;
  // The upload's progress is what bounds a stalled pair (see progressOf), and only a finished
  // write counts: towards a VMess upstream it goes in steps small enough that a server still
  // reading, however slowly, shows progress within the half-close wait. A stream takes whole
  // buffers: each of its writes is a trip to the session's loop when that is another one.
  std::size_t step =
      dir == Dir::kUp && dynamic_cast<ReadinessWaiter*>(dst.get()) != nullptr ? kProgressStep : kRelayBufferSize;
  CopyEnd end = co_await copyCounted(std::move(dst), std::move(src), *counter, s->moved, step);
  if (dir == Dir::kUp) {
    s->upDone = true;
    s->stall.cancel();  // the client's end was read: the half-close wait bounds the rest
  }
  co_await afterCopy(s, dir, end);
  s->signal();
}

void startCopy(const std::shared_ptr<RelayState>& s, Dir dir, Counter& counter) {
  // The pair's own tasks (the two directions and what tears the pair down) hold its state and end
  // once both connections are closed, which relayPair sees to however it ends: they need no scope
  // of their own, which would cost every idle connection its bookkeeping.
  asio::co_spawn(s->ex, copyOrTearDown(s, dir, &counter), asio::detached);
}

// While a direction is stuck writing to a server that reads nothing, nobody reads from or
// writes to the client, so its reset would go unseen for as long as the server stays silent.
// The kernel reports it as an error condition on the socket, which costs one pending wait per
// relay to watch; it cuts the pair as any other client failure does.
void watchClient(const std::shared_ptr<RelayState>& s, TcpConn& tcp) {
  std::weak_ptr<TcpConn> weak = std::static_pointer_cast<TcpConn>(tcp.shared_from_this());
  tcp.socket().async_wait(asio::ip::tcp::socket::wait_error, [s, weak](const boost::system::error_code& ec) {
    auto conn = weak.lock();
    if (ec || !conn || s->torn || s->ended == 2 || !conn->socket().is_open()) return;
      // Only an error condition (a reset) counts. A hang-up alone means both directions were shut
      // down normally, and the copy may still be draining what the client sent before its end.
#ifdef _WIN32
    // The wait ends for an error condition only; SO_ERROR tells a reset from a spurious wake.
    int soErr = 0;
    int len = sizeof soErr;
    if (::getsockopt(conn->socket().native_handle(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) ==
            0 &&
        soErr != 0) {
      asio::co_spawn(s->ex, tearDown(s, false, true), asio::detached);
    } else {
      watchClient(s, *conn);
    }
#else
    pollfd p{conn->socket().native_handle(), POLLPRI, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0) {
      asio::co_spawn(s->ex, tearDown(s, false, true), asio::detached);
    } else if ((p.revents & POLLHUP) == 0) {
      watchClient(s, *conn);  // urgent data, not an error: keep watching
    }
#endif
  });
}

// The client has ended its data but the upload is still being written: a server that reads
// nothing holds the pair forever, since the end behind the unwritten bytes is never read. Such a
// pair gets the half-close wait too, counted from the client's end and renewed while bytes still
// move either way; then the server gets a reset and the pair is released.
//
// Progress: bytes written either way, less what a TCP server has not acknowledged yet, so that a
// server still taking data from its socket counts while the relay's own write waits behind what
// the buffers on the way already hold.
uint64_t progressOf(const RelayState& s) {
  uint64_t p = s.moved;
#ifndef _WIN32
  // Windows does not tell how much of the socket's send queue is unacknowledged.
  if (auto* tcp = dynamic_cast<TcpConn*>(s.up.get()); tcp != nullptr && tcp->socket().is_open()) {
    int queued = 0;
    if (::ioctl(tcp->socket().native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0 &&
        static_cast<uint64_t>(queued) <= p) {
      p -= static_cast<uint64_t>(queued);
    }
  }
#endif
  return p;
}

Task<void> boundStalledUpload(std::shared_ptr<RelayState> s) {
  if (s->torn || s->upDone) co_return;
  uint64_t seen = progressOf(*s);
  for (;;) {
    s->stall.expires_after(s->halfCloseWait);
    auto [ec] = co_await s->stall.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || s->torn || s->upDone) co_return;  // the relay or its upload is over
    uint64_t now = progressOf(*s);
    if (now == seen) break;
    seen = now;
  }
  co_await tearDown(s, true, true);
}

void watchClientEnd(const std::shared_ptr<RelayState>& s, TcpConn& tcp) {
  s->hangup = HangupWatch::local(s->ex);
  if (!s->hangup) return;  // out of descriptors: such a pair waits as before
  s->tcpClient = &tcp;
  std::weak_ptr<RelayState> weak = s;
  s->hangupId = s->hangup->add(tcp.socket().native_handle(), [weak] {
    auto st = weak.lock();
    if (!st || st->torn || st->upDone) return;
    asio::co_spawn(st->ex, boundStalledUpload(st), asio::detached);
  });
}

struct ActiveGuard {
  explicit ActiveGuard(Stats& s) : st(s) { st.active.fetch_add(1, std::memory_order_relaxed); }
  ~ActiveGuard() { st.active.fetch_sub(1, std::memory_order_relaxed); }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;
  Stats& st;
};

Task<void> relayPair(ConnPtr u, ConnPtr c, Stats& st, std::chrono::steady_clock::duration halfCloseWait) {
  ActiveGuard active(st);
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<RelayState>(ex, u, c, halfCloseWait);
  // A relay ended early (its connection's task was cancelled) cuts both ends, which ends the
  // directions still copying and everything else the pair started.
  struct EndPair {
    std::shared_ptr<RelayState> s;
    // Only a failed allocation throws here, and then ending the process is the safe outcome.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    ~EndPair() {
      if (s->ended < 2 && !s->torn) asio::co_spawn(s->ex, tearDown(s, true, true), asio::detached);
    }
  } endPair{s};
  startCopy(s, Dir::kUp, st.up);
  startCopy(s, Dir::kDown, st.down);
  auto* tcp = dynamic_cast<TcpConn*>(c.get());
  if (tcp != nullptr) {
    watchClient(s, *tcp);
    watchClientEnd(s, *tcp);
  }
  co_await s->wait(1);
  if (!s->torn && !(co_await s->waitAtMost(2, halfCloseWait))) {
    // Given up on the other direction: both peers are told, so neither keeps its half (and a
    // multiplexer peer its table slot) waiting for an end that will not come.
    co_await tearDown(s, true, true);
  }
  co_await s->wait(2);
  s->unwatch();
  s->stall.cancel();
  if (tcp != nullptr && tcp->socket().is_open()) {
    boost::system::error_code ignored;
    tcp->socket().cancel(ignored);  // the watch, the only wait left on the client
  }
}

}  // namespace

Task<CopyEnd> ioCopyCount(ConnPtr dst, ConnPtr src, Counter& counter) {
  uint64_t moved = 0;
  co_return co_await copyCounted(std::move(dst), std::move(src), counter, moved);
}

Task<void> relayConnCount(ConnPtr u, ConnPtr c, Stats& st, std::chrono::steady_clock::duration halfCloseWait) {
  co_await relayPair(std::move(u), std::move(c), st, halfCloseWait);
}

Task<void> relayAndCount(ConnPtr s, ConnPtr c, Stats& st, std::chrono::steady_clock::duration halfCloseWait) {
  co_await relayPair(std::move(s), std::move(c), st, halfCloseWait);
}

std::size_t relayPoolIdleBuffers() { return RelayPool::local().idle(); }
#ifdef _WIN32
std::size_t relayPoolIdlePipes() { return 0; }
std::size_t relayPipesInUse() { return 0; }
#else
std::size_t relayPoolIdlePipes() { return PipePool::local().idle(); }
std::size_t relayPipesInUse() { return PipePool::local().taken(); }
#endif

}  // namespace varkel::traffic
