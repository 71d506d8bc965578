// The relay: copies bytes both ways between a client connection and its routed far side, and
// counts them into Stats.
//
// Memory: an idle connection holds no copy buffer. A direction whose source is a TCP socket
// waits for readability first and takes a pooled 32 KiB buffer only once data is there; it reads
// the socket directly, one system call per chunk, and gives the buffer back as soon as a read
// finds it drained. A source that can wait for input without a buffer (ReadinessWaiter: VMess
// connections) is treated the same way. Other sources (multiplexer streams) read into a small
// buffer until a read fills it, then switch to a pooled buffer until a read comes back short
// again. Pooled buffers are reused, so copying allocates nothing per chunk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/traffic/stats.h"
#include "lib/base/conn.h"

namespace varkel {

// Size of one copy buffer.
inline constexpr std::size_t kRelayBufferSize = 32768;
// How long a stream relay lets the other direction finish after the first one ended.
inline constexpr std::chrono::seconds kHalfCloseWait{120};

// Copies src to dst until a read fails (end of stream included) or a write fails. Bytes are
// added to counter as they are read, before they are written. Errors are not reported.
Task<void> ioCopyCount(ConnPtr dst, ConnPtr src, std::atomic<int64_t>& counter);

// Relay for an upstream that is a connection (direct TCP or VMess through the node): when either
// direction ends, both connections are closed at once; returns when both directions are over.
Task<void> relayConnCount(ConnPtr u, ConnPtr c, Stats& st);

// Relay for an upstream that is an exit stream: the end of the client's data half-closes the
// stream, the end of the stream's data shuts down the client's sending side (when it can be);
// after one direction ends the other gets up to halfCloseWait. Closes nothing itself: the
// caller closes both right after it returns, which also ends a direction still copying.
Task<void> relayAndCount(ConnPtr s, ConnPtr c, Stats& st,
                           std::chrono::steady_clock::duration halfCloseWait = kHalfCloseWait);

// Copy buffers held by the calling thread's pool and not in use (for tests and benchmarks).
std::size_t relayPoolIdleBuffers();

}  // namespace varkel
