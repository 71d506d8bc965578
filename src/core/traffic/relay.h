// The relay: copies bytes both ways between a client connection and its routed far side, and
// counts them into Stats.
//
// Memory: an idle connection holds no copy buffer. A direction whose source is a TCP socket
// waits for readability first and takes a pooled 128 KiB buffer only once data is there; it reads
// the socket directly, one system call per chunk, and gives the buffer back as soon as a read
// finds it drained. A source that can wait for input without a buffer (ReadinessWaiter: VMess
// connections) is treated the same way. Other sources (multiplexer streams) read into a small
// buffer until a read fills it, then switch to a pooled buffer until a read comes back short
// again. Pooled buffers are reused, so copying allocates nothing per chunk.
//
// Between two TCP sockets nothing passes through user space: the bytes move with splice(2)
// through a pipe, which is held, like a buffer, only while data moves and pooled per thread
// (two descriptors each) as long as some relay on that thread runs. Without a pipe (out of
// descriptors) such a pair copies as above.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/traffic/stats.h"
#include "lib/base/conn.h"

namespace varkel::traffic {

// Size of one copy buffer: large enough that a busy flow moves 128 KiB per read and write
// system call; only flows that are moving data hold one.
inline constexpr std::size_t kRelayBufferSize = std::size_t{128} << 10;
// How long a stream relay lets the other direction finish after the first one ended.
inline constexpr std::chrono::seconds kHalfCloseWait{120};

// How one copy direction ended: its source ended normally (end of stream), its source failed
// (reset, error, cut), or writing to its destination failed.
enum class CopyEnd { kSourceEnded, kSourceFailed, kSinkFailed };

// Copies src to dst until a read fails (end of stream included) or a write fails. Bytes are
// added to counter as they are read, before they are written.
Task<CopyEnd> ioCopyCount(ConnPtr dst, ConnPtr src, Counter& counter);

// The relay between a client c and its upstream (a direct TCP or VMess connection, or an exit
// stream); both names run the same relay.
//
// The normal end of one side's data is passed on as a half-close where the other side can take
// one (TCP, VMess, streams), and the other direction then gets up to halfCloseWait; a side that
// cannot be half-closed ends the pair. A failure (a reset or error on either side, a write that
// fails) cuts the pair at once, and the side that did not fail gets a reset rather than a normal
// end: a client whose download was cut never sees a clean FIN. The same happens when the
// half-close wait runs out. A TCP client is watched for errors throughout, so a pair stuck
// writing to a silent server is released as soon as its client goes away; and for its end, so
// that a pair whose client sent its data and ended while the upload is stuck behind a server that
// reads nothing is given the same halfCloseWait from the client's end, renewed while bytes still
// move either way, before the server gets a reset and both connections go.
//
// Returns when both directions are over. Closes the connections only when cutting them: after a
// normal end the caller closes both.
Task<void> relayConnCount(ConnPtr u, ConnPtr c, Stats& st,
                          std::chrono::steady_clock::duration halfCloseWait = kHalfCloseWait);
Task<void> relayAndCount(ConnPtr s, ConnPtr c, Stats& st,
                         std::chrono::steady_clock::duration halfCloseWait = kHalfCloseWait);

// Copy buffers and pipes held by the calling thread's pools and not in use, and the pipes its
// copies hold (for tests and benchmarks).
std::size_t relayPoolIdleBuffers();
std::size_t relayPoolIdlePipes();
std::size_t relayPipesInUse();

}  // namespace varkel::traffic
