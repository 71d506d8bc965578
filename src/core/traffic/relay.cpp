#include "core/traffic/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "lib/base/buffer_pool.h"
#include "lib/base/readiness.h"
#include "lib/base/tcp.h"

namespace varkel {

namespace {

// Size of the first read of a non-socket source; a read that fills it switches to a pooled buffer.
constexpr std::size_t kSmallRead = 2048;
// Free buffers a thread keeps for reuse.
constexpr std::size_t kPoolKeep = 64;

using RelayPool = BufferPool<kRelayBufferSize, kPoolKeep>;
using RelayBuffer = PooledBuffer<RelayPool>;

// A TCP source: wait until the socket is readable without holding a buffer, then copy while the
// socket has data, and give the buffer back once a read finds it drained. Reads go straight to
// the socket, one system call per chunk: no readiness query per chunk, no trip through the event
// loop while data is waiting.
Task<void> copyFromSocket(Conn& dst, TcpConn& src, std::atomic<int64_t>& counter) {
  RelayBuffer buf;
  auto& sock = src.socket();
  for (;;) {
    if (!buf) {
      auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec || !sock.is_open()) co_return;  // closed under us, or the descriptor is gone
      buf.acquire();
    }
    IoResult r = read_now(sock, buf.span());
    if (r.err) co_return;
    if (r.n == 0) {
      buf.reset();
      continue;
    }
    counter.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
    IoResult w = co_await dst.write(buf.span().first(r.n));
    if (!w.ok()) co_return;
  }
}

// A source that can wait for data without a buffer (VMess): wait, then read with a pooled buffer,
// and keep it only while reads fill it. Such a source's read hands over everything that is ready,
// so a read that does not fill the buffer means the source is drained for now.
Task<void> copyWhenReady(Conn& dst, Conn& src, ReadinessWaiter& ready, std::atomic<int64_t>& counter) {
  RelayBuffer buf;
  for (;;) {
    if (!buf) {
      co_await ready.wait_readable();
      buf.acquire();
    }
    IoResult r = co_await src.read(buf.span());
    if (!r.ok()) co_return;
    counter.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
    IoResult w = co_await dst.write(buf.span().first(r.n));
    if (!w.ok()) co_return;
    if (r.n < kRelayBufferSize) buf.reset();
  }
}

// Any other source: a small read first; a read that fills it means data is flowing, so take a
// pooled buffer, and give it back when a read comes back no larger than the small read.
Task<void> copyGeneric(Conn& dst, Conn& src, std::atomic<int64_t>& counter) {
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
    if (!r.ok()) co_return;
    counter.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
    IoResult w = co_await dst.write(b.first(r.n));
    if (!w.ok()) co_return;
    if (!buf && r.n == kSmallRead) {
      buf.acquire();
    } else if (buf && r.n <= kSmallRead) {
      buf.reset();
    }
  }
}

// Completion queue of the two copy directions.
struct Completion {
  explicit Completion(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  int count = 0;
  asio::steady_timer timer;

  void signal() {
    ++count;
    timer.cancel();
  }
  Task<void> wait(int n) {
    while (count < n) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Waits for n signals or until limit has passed.
  Task<void> waitAtMost(int n, std::chrono::steady_clock::duration limit) {
    timer.expires_after(limit);
    while (count < n) {
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec) break;  // the limit passed
    }
  }
};

enum class After { kNothing, kCloseWrite, kCloseWriteIfPossible };

Task<void> copyAndSignal(ConnPtr dst, ConnPtr src, std::atomic<int64_t>* counter, After after,
                           std::shared_ptr<Completion> done) {
  co_await ioCopyCount(dst, src, *counter);
  if (after == After::kCloseWrite || (after == After::kCloseWriteIfPossible && dst->can_close_write())) {
    (void)co_await dst->close_write();
  }
  done->signal();
}

void startCopy(const asio::any_io_executor& ex, ConnPtr dst, ConnPtr src, std::atomic<int64_t>& counter,
                After after, const std::shared_ptr<Completion>& done) {
  // A copy task that failed in an unexpected way must still be counted as finished, or the
  // relay would wait forever; nothing is allowed to escape into the event loop either.
  asio::co_spawn(ex, copyAndSignal(std::move(dst), std::move(src), &counter, after, done),
                 [done](std::exception_ptr e) {
                   if (e) done->signal();
                 });
}

struct ActiveGuard {
  explicit ActiveGuard(Stats& s) : st(s) { st.active.fetch_add(1, std::memory_order_relaxed); }
  ~ActiveGuard() { st.active.fetch_sub(1, std::memory_order_relaxed); }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;
  Stats& st;
};

}  // namespace

Task<void> ioCopyCount(ConnPtr dst, ConnPtr src, std::atomic<int64_t>& counter) {
  if (auto* tcp = dynamic_cast<TcpConn*>(src.get())) {
    co_await copyFromSocket(*dst, *tcp, counter);
  } else if (auto* ready = dynamic_cast<ReadinessWaiter*>(src.get())) {
    co_await copyWhenReady(*dst, *src, *ready, counter);
  } else {
    co_await copyGeneric(*dst, *src, counter);
  }
}

Task<void> relayConnCount(ConnPtr u, ConnPtr c, Stats& st) {
  ActiveGuard active(st);
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Completion>(ex);
  startCopy(ex, u, c, st.up, After::kNothing, done);
  startCopy(ex, c, u, st.down, After::kNothing, done);
  co_await done->wait(1);
  (void)co_await u->close();
  (void)co_await c->close();
  co_await done->wait(2);
}

Task<void> relayAndCount(ConnPtr s, ConnPtr c, Stats& st, std::chrono::steady_clock::duration halfCloseWait) {
  ActiveGuard active(st);
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Completion>(ex);
  startCopy(ex, s, c, st.up, After::kCloseWrite, done);
  startCopy(ex, c, s, st.down, After::kCloseWriteIfPossible, done);
  co_await done->wait(1);
  co_await done->waitAtMost(2, halfCloseWait);
}

std::size_t relayPoolIdleBuffers() { return RelayPool::local().idle(); }

}  // namespace varkel
