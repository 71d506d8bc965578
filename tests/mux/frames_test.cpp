// Frame-exact behaviour of one session, checked against a peer that speaks the wire format by hand.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>

#include "mux_test_util.h"

namespace varkel::mux::test {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t MiB = 1 << 20;

struct Raw {
  SessionPtr sess;
  RawPeer peer;
};

// A session over one end of a loopback pair and a raw peer on the other.
Task<Raw> raw_session(Handler handler, SessionOptions opts) {
  auto p = co_await tcp_pair();
  co_return Raw{newSession(p.a, std::move(handler), opts), RawPeer(p.b)};
}
Task<Raw> raw_session() { co_return co_await raw_session(nullptr, SessionOptions()); }

// Opens a stream and consumes its frameOpen at the peer.
Task<StreamPtr> open_stream(Raw& r, std::string target) {
  auto st = co_await r.sess->open(target);
  if (!st.ok()) co_return nullptr;
  Frame f = co_await r.peer.read();
  EXPECT_EQ(f.type, kFrameOpen);
  EXPECT_EQ(f.id, (*st)->id());
  co_return *st;
}

Task<IoResult> write_all(StreamPtr st, Bytes data) { co_return co_await st->write(data); }

// The peer takes n data bytes, after which the writer has used up its credit; then the stream's
// write deadline is set `after` from now.
Task<std::vector<std::size_t>> read_then_deadline(RawPeer& peer, std::size_t n, StreamPtr st, Bytes* out,
                                                  std::chrono::milliseconds after) {
  auto sizes = co_await peer.read_data(n, out);
  st->setWriteDeadline(Clock::now() + after);
  co_return sizes;
}

Task<IoResult> read_some(StreamPtr st, std::size_t max) {
  Bytes buf(max);
  co_return co_await st->read(buf);
}

// Reads until end-of-stream or an error; returns what arrived and the final error.
struct Drained {
  Bytes data;
  Error err;
};
Task<Drained> drain(StreamPtr st) {
  Drained d;
  Bytes buf(64 << 10);
  for (;;) {
    IoResult r = co_await st->read(buf);
    if (!r.ok()) {
      d.err = r.err;
      co_return d;
    }
    d.data.insert(d.data.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
  }
}

std::vector<uint8_t> types(const std::vector<Frame>& frames) {
  std::vector<uint8_t> t;
  for (const auto& f : frames) t.push_back(f.type);
  return t;
}

// ---------------------------------------------------------------------------------------------

TEST(MuxHeader, LittleEndianLayout) {
  struct Case {
    FrameHeader h;
    std::array<uint8_t, 9> wire;
  };
  const Case cases[] = {
      {{kFrameData, 1, 32768}, {1, 1, 0, 0, 0, 0x00, 0x80, 0, 0}},
      {{kFrameWindow, 0x01020304, 4}, {5, 4, 3, 2, 1, 4, 0, 0, 0}},
      {{0xee, 0xffffffff, 0x01000000}, {0xee, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    uint8_t out[9];
    encodeHeader(out, c.h);
    EXPECT_EQ(0, std::memcmp(out, c.wire.data(), 9));
    FrameHeader back = decodeHeader(c.wire.data());
    EXPECT_EQ(back.type, c.h.type);
    EXPECT_EQ(back.id, c.h.id);
    EXPECT_EQ(back.length, c.h.length);
  }
}

Task<void> open_ids_and_targets() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  auto s1 = co_await r.sess->open("exit-route-one");
  auto s2 = co_await r.sess->open("");
  CO_ASSERT(s1.ok() && s2.ok());
  EXPECT_EQ((*s1)->id(), 1u);
  EXPECT_EQ((*s2)->id(), 2u);
  EXPECT_EQ((*s1)->target(), "exit-route-one");
  EXPECT_EQ((*s1)->localAddr(), r.sess->localAddr());
  EXPECT_EQ((*s1)->remoteAddr(), r.peer.conn()->localAddr());
  Frame f1 = co_await r.peer.read();
  Frame f2 = co_await r.peer.read();
  EXPECT_EQ(f1.type, kFrameOpen);
  EXPECT_EQ(f1.id, 1u);
  EXPECT_EQ(asText(f1.payload), "exit-route-one");
  EXPECT_EQ(f2.type, kFrameOpen);
  EXPECT_EQ(f2.id, 2u);
  EXPECT_TRUE(f2.payload.empty());
  EXPECT_EQ(r.sess->activeStreams(), 2u);

  // A target too long for one frame is refused and leaves nothing behind.
  auto big = co_await r.sess->open(std::string(kMaxPayload + 1, 'x'));
  EXPECT_TRUE(big.error().is(kErrPayloadTooBig)) << big.error().text();
  EXPECT_EQ(r.sess->activeStreams(), 2u);
  auto seen = co_await r.peer.sync();
  EXPECT_TRUE(seen.empty());
}
TEST(MuxFrames, OpenCountsIdsFromOneAndSendsTargets) { run(open_ids_and_targets()); }

Task<void> write_splits() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  StreamPtr st = co_await open_stream(r, "t");
  CO_ASSERT(st);
  Bytes data = pattern(100000, 1);
  Bytes got;
  auto [w, sizes] = co_await (write_all(st, data) && r.peer.read_data(data.size(), &got));
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.n, data.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(got, data);
}
TEST(MuxFrames, WriteSplitsIntoLargestPayloads) { run(write_splits()); }

Task<void> credit_blocks() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  StreamPtr st = co_await open_stream(r, "t");
  CO_ASSERT(st);
  // 1 MiB of credit, then the write waits for a window frame until its deadline.
  Bytes data = pattern(MiB + 5000, 2);
  Bytes got;
  auto [w, sizes] = co_await (write_all(st, data) && read_then_deadline(r.peer, MiB, st, &got, 50ms));
  EXPECT_TRUE(w.err.is(kErrTimeout)) << w.err.text();
  EXPECT_TRUE(w.err.timeout());
  EXPECT_TRUE(w.err.temporary());
  EXPECT_EQ(w.err.text(), "mux: i/o timeout");
  EXPECT_EQ(w.n, MiB);
  EXPECT_EQ(sizes, std::vector<std::size_t>(32, 32768));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  auto seen = co_await r.peer.sync();
  EXPECT_TRUE(seen.empty()) << "sent beyond its credit";

  // With the deadline cleared the rest waits for credit and goes out once a grant arrives.
  st->setWriteDeadline(kNoDeadline);
  Bytes rest(data.begin() + MiB, data.end());
  Bytes got2;
  auto grant_then_read = [](RawPeer& peer, uint32_t id, Bytes* out) -> Task<std::vector<std::size_t>> {
    co_await sleep(20ms);
    co_await peer.window(id, 256 << 10);
    co_return co_await peer.read_data(5000, out);
  };
  auto [w2, sizes2] = co_await (write_all(st, rest) && grant_then_read(r.peer, st->id(), &got2));
  EXPECT_TRUE(w2.ok()) << w2.err.text();
  EXPECT_EQ(sizes2, std::vector<std::size_t>{5000});
  EXPECT_EQ(got2, rest);
}
TEST(MuxFrames, CreditBlocksWriterAndDeadlineReportsBytesSent) { run(credit_blocks()); }

Task<void> window_cap() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  StreamPtr st = co_await open_stream(r, "t");
  CO_ASSERT(st);
  co_await r.peer.window(st->id(), 8 * MiB);
  co_await r.peer.sync();
  Bytes data = pattern(5 * MiB, 3);
  auto [w, sizes] = co_await (write_all(st, data) && read_then_deadline(r.peer, 4 * MiB, st, nullptr, 50ms));
  EXPECT_EQ(w.n, 4 * MiB) << "credit is capped at 4 MiB";
  EXPECT_TRUE(w.err.is(kErrTimeout));
  auto seen = co_await r.peer.sync();
  EXPECT_TRUE(seen.empty());
}
TEST(MuxFrames, WindowNeverRaisesCreditAbove4MiB) { run(window_cap()); }

Task<void> grants_after_256k() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  StreamPtr st = co_await open_stream(r, "t");
  CO_ASSERT(st);
  const std::size_t threshold = 256 << 10;
  Bytes data = pattern(threshold, 4);
  for (std::size_t off = 0; off < threshold - 1; off += kMaxPayload) {
    std::size_t n = std::min(kMaxPayload, threshold - 1 - off);
    co_await r.peer.send(kFrameData, st->id(), Bytes(data.begin() + off, data.begin() + off + n));
  }
  co_await r.peer.sync();
  Bytes got(threshold);
  std::size_t have = 0;
  while (have < threshold - 1) {
    IoResult rd = co_await st->read(std::span<uint8_t>(got).subspan(have, threshold - 1 - have));
    CO_ASSERT(rd.ok());
    have += rd.n;
  }
  auto seen = co_await r.peer.sync();
  EXPECT_TRUE(seen.empty()) << "credit returned before 256 KiB were read";
  co_await r.peer.send(kFrameData, st->id(), Bytes(1, data.back()));
  co_await r.peer.sync();
  IoResult rd = co_await st->read(std::span<uint8_t>(got).subspan(have));
  EXPECT_EQ(rd.n, 1u);
  EXPECT_EQ(got, data);
  seen = co_await r.peer.sync();
  CO_ASSERT(seen.size() == 1);
  EXPECT_EQ(seen[0].type, kFrameWindow);
  EXPECT_EQ(seen[0].id, st->id());
  CO_ASSERT(seen[0].payload.size() == 4);
  EXPECT_EQ(getLe32(seen[0].payload.data()), threshold);
}
TEST(MuxFrames, ReadingReturnsCreditIn256KiBBatches) { run(grants_after_256k()); }

Task<void> overflow_resets() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  StreamPtr st = co_await open_stream(r, "slow reader");
  CO_ASSERT(st);
  // Exactly the limit is kept...
  for (std::size_t i = 0; i < MiB / kMaxPayload; i++) co_await r.peer.send(kFrameData, st->id(), Bytes(kMaxPayload, 7));
  auto seen = co_await r.peer.sync();
  EXPECT_TRUE(seen.empty()) << "reset at exactly the limit";
  // ...one byte more resets the stream and throws the buffer away.
  co_await r.peer.send(kFrameData, st->id(), Bytes(1, 1));
  seen = co_await r.peer.sync();
  CO_ASSERT(seen.size() == 1);
  EXPECT_EQ(seen[0].type, kFrameReset);
  EXPECT_EQ(seen[0].id, st->id());
  IoResult rd = co_await read_some(st, 100);
  EXPECT_TRUE(rd.err.is(kErrStreamReset)) << rd.err.text();
  EXPECT_EQ(rd.err.text(), "mux: stream reset by peer");
  IoResult wr = co_await st->write(asBytes("x"));
  EXPECT_TRUE(wr.err.is(kErrStreamReset));
  EXPECT_EQ(r.sess->activeStreams(), 0u);
  // Nothing else suffered.
  EXPECT_FALSE(r.sess->isClosed());
  StreamPtr other = co_await open_stream(r, "next");
  CO_ASSERT(other);
  co_await r.peer.send(kFrameData, other->id(), bytes_of("ok"));
  IoResult rd2 = co_await read_some(other, 10);
  EXPECT_EQ(rd2.n, 2u);
  // Closing the reset stream sends nothing.
  co_await st->close();
  seen = co_await r.peer.sync();
  EXPECT_TRUE(seen.empty());
}
TEST(MuxFrames, ReceiveOverflowResetsOnlyThatStream) { run(overflow_resets()); }

Task<void> fin_then_eof() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  StreamPtr st = co_await open_stream(r, "t");
  CO_ASSERT(st);
  co_await r.peer.send(kFrameData, st->id(), bytes_of("hel"));
  co_await r.peer.send(kFrameData, st->id(), bytes_of("lo"));
  co_await r.peer.send(kFrameFin, st->id());
  Drained d = co_await drain(st);
  EXPECT_EQ(asText(d.data), "hello");
  EXPECT_TRUE(d.err.eof()) << d.err.text();
  // The peer's FIN ends only its direction.
  IoResult w = co_await st->write(asBytes("reply"));
  EXPECT_TRUE(w.ok());
  Frame f = co_await r.peer.read();
  EXPECT_EQ(f.type, kFrameData);
  EXPECT_EQ(asText(f.payload), "reply");
}
TEST(MuxFrames, ReadGivesBufferedDataThenEndOfStreamAfterFin) { run(fin_then_eof()); }

// Which frames closing produces, for the ways a stream can be finished.
Task<void> close_rules() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  struct Case {
    const char* name;
    bool close_write_first;
    bool peer_reset_first;
    std::vector<uint8_t> frames_after_close_write;
    std::vector<uint8_t> frames_after_close;
  };
  const Case cases[] = {
      {"plain close", false, false, {}, {kFrameFin}},
      {"close after close_write", true, false, {kFrameFin}, {}},
      {"close after peer reset", false, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPtr st = co_await open_stream(r, c.name);
    CO_ASSERT(st);
    if (c.peer_reset_first) {
      co_await r.peer.send(kFrameReset, st->id());
      co_await r.peer.sync();
      IoResult rd = co_await read_some(st, 10);
      EXPECT_TRUE(rd.err.is(kErrStreamReset));
    }
    if (c.close_write_first) {
      EXPECT_FALSE(co_await st->closeWrite());
      EXPECT_FALSE(co_await st->closeWrite());  // a second one is a no-op
      auto seen = co_await r.peer.sync();
      EXPECT_EQ(types(seen), c.frames_after_close_write);
      for (const auto& f : seen) EXPECT_EQ(f.id, st->id());
      IoResult w = co_await st->write(asBytes("late"));
      EXPECT_TRUE(w.err.is(kErrStreamClosed)) << w.err.text();
      EXPECT_EQ(w.n, 0u);
    }
    EXPECT_FALSE(co_await st->close());
    auto seen = co_await r.peer.sync();
    EXPECT_EQ(types(seen), c.frames_after_close);
    for (const auto& f : seen) EXPECT_EQ(f.id, st->id());
    EXPECT_EQ(r.sess->activeStreams(), 0u);
    IoResult w = co_await st->write(asBytes("after close"));
    EXPECT_FALSE(w.ok());
    // Frames for the finished id are dropped quietly.
    co_await r.peer.send(kFrameData, st->id(), bytes_of("abc"));
    EXPECT_TRUE((co_await r.peer.sync()).empty());
    EXPECT_FALSE(r.sess->isClosed());
  }
}
TEST(MuxFrames, CloseSendsOneFinAndNeverAReset) { run(close_rules()); }

Task<void> read_after_local_close() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  StreamPtr st = co_await open_stream(r, "t");
  CO_ASSERT(st);
  co_await r.peer.send(kFrameData, st->id(), bytes_of("ab"));
  co_await r.peer.sync();
  co_await st->close();
  Drained d = co_await drain(st);
  EXPECT_EQ(asText(d.data), "ab");
  EXPECT_TRUE(d.err.eof()) << d.err.text();
}
TEST(MuxFrames, ReadAfterLocalCloseGivesBufferedDataThenEndOfStream) { run(read_after_local_close()); }

Task<void> deadlines() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  StreamPtr st = co_await open_stream(r, "t");
  CO_ASSERT(st);

  // Already passed: fails at once.
  st->setReadDeadline(Clock::now() - 1s);
  IoResult rd = co_await read_some(st, 10);
  EXPECT_TRUE(rd.err.is(kErrTimeout));
  EXPECT_TRUE(rd.err.timeout());

  // Expires while waiting.
  st->setReadDeadline(Clock::now() + 30ms);
  rd = co_await read_some(st, 10);
  EXPECT_TRUE(rd.err.is(kErrTimeout));

  // Moved nearer while a read waits: the waiting read takes the new deadline.
  st->setReadDeadline(kNoDeadline);
  auto shorten = [](StreamPtr s) -> Task<void> {
    co_await sleep(20ms);
    s->setReadDeadline(Clock::now() + 10ms);
  };
  IoResult rd2 = co_await (read_some(st, 10) && shorten(st));
  EXPECT_TRUE(rd2.err.is(kErrTimeout));

  // Data already buffered is returned even after the deadline.
  co_await r.peer.send(kFrameData, st->id(), bytes_of("x"));
  co_await r.peer.sync();
  rd = co_await read_some(st, 10);
  EXPECT_EQ(rd.n, 1u);

  // Cleared: a read waits for data again.
  st->setReadDeadline(kNoDeadline);
  auto send_later = [](RawPeer& peer, uint32_t id) -> Task<void> {
    co_await sleep(50ms);
    co_await peer.send(kFrameData, id, bytes_of("y"));
  };
  IoResult rd3 = co_await (read_some(st, 10) && send_later(r.peer, st->id()));
  EXPECT_TRUE(rd3.ok());
  EXPECT_EQ(rd3.n, 1u);

  // A write blocked on credit wakes up when its deadline is moved into the past.
  co_await r.peer.send(kFrameWindow, st->id(), Bytes(4, 0));
  Bytes big = pattern(MiB + 10, 5);
  auto expire = [](RawPeer& peer, StreamPtr s) -> Task<void> {
    co_await peer.read_data(MiB);
    co_await sleep(20ms);
    s->setWriteDeadline(Clock::now() - 1ms);
  };
  IoResult w = co_await (write_all(st, big) && expire(r.peer, st));
  EXPECT_TRUE(w.err.is(kErrTimeout)) << w.err.text();
  EXPECT_EQ(w.n, MiB);
}
TEST(MuxFrames, DeadlinesBehaveLikeSocketDeadlines) { run(deadlines()); }

Task<void> session_close_wakes_everyone() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  StreamPtr a = co_await open_stream(r, "a");
  StreamPtr b = co_await open_stream(r, "b");
  CO_ASSERT(a && b);
  Bytes big = pattern(MiB + 1, 6);
  auto close_later = [](RawPeer& peer, SessionPtr s) -> Task<void> {
    co_await peer.read_data(MiB);
    co_await sleep(20ms);
    s->close();
  };
  auto waiter = [](SessionPtr s) -> Task<bool> {
    co_await s->done();
    co_return s->isClosed();
  };
  auto [rd, w, done] =
      co_await (close_later(r.peer, r.sess) && read_some(a, 10) && write_all(b, big) && waiter(r.sess));
  EXPECT_TRUE(rd.err.is(kErrSessionClosed)) << rd.err.text();
  EXPECT_TRUE(w.err.is(kErrSessionClosed)) << w.err.text();
  EXPECT_EQ(w.n, MiB);
  EXPECT_TRUE(done);
  EXPECT_EQ(r.sess->activeStreams(), 0u);
  auto o = co_await r.sess->open("x");
  EXPECT_TRUE(o.error().is(kErrSessionClosed));
  EXPECT_EQ(o.error().text(), "mux: session closed");
  Frame f = co_await r.peer.read();
  EXPECT_TRUE(f.err.eof()) << describe(f);
  co_await r.sess->done();  // at once when already ended
}
TEST(MuxSession, CloseWakesBlockedReadersAndWriters) { run(session_close_wakes_everyone()); }

// Ways the far side can end the session, and what gets logged.
Task<void> session_end_cases() {
  struct Case {
    const char* name;
    Bytes wire;            // sent after one stream was opened
    std::string log_line;  // empty: nothing logged
  };
  Bytes oversize = RawPeer::frame(kFrameData, 1, ByteSpan());
  putLe32(oversize.data() + 5, kMaxPayload + 1);
  Bytes high_bytes = RawPeer::frame(kFrameData, 1, ByteSpan());
  high_bytes[7] = 1;  // bytes 7-8 are zero in every legal header
  const Case cases[] = {
      {"length above the limit", oversize, "mux: oversized frame (32769 bytes), closing session"},
      {"header byte 7 set", high_bytes, "mux: oversized frame (65536 bytes), closing session"},
      {"truncated header", Bytes{1, 1, 0}, "mux: read header: unexpected EOF"},
      {"truncated payload", Bytes{1, 1, 0, 0, 0, 10, 0, 0, 0, 'a'}, "mux: read payload: unexpected EOF"},
      {"clean end", Bytes{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto r = co_await raw_session();
    Cleanup cleanup{r.sess, r.peer.conn()};
    StreamPtr st = co_await open_stream(r, "t");
    CO_ASSERT(st);
    if (!c.wire.empty()) co_await r.peer.send_bytes(c.wire);
    if (c.name != std::string_view("length above the limit") && c.name != std::string_view("header byte 7 set")) {
      co_await r.peer.conn()->closeWrite();
    }
    IoResult rd = co_await read_some(st, 10);
    EXPECT_TRUE(rd.err.is(kErrSessionClosed)) << rd.err.text();
    co_await r.sess->done();
    EXPECT_TRUE(r.sess->isClosed());
    Frame f = co_await r.peer.read();
    EXPECT_TRUE(f.err) << describe(f);
    auto lines = logs.lines();
    if (c.log_line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.log_line});
    }
  }
}
TEST(MuxSession, BadInputEndsTheSessionWithItsLogLine) { run(session_end_cases()); }

// Frames a confused or hostile peer may send that must not harm the session.
Task<void> odd_frames_are_harmless() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  StreamPtr st = co_await open_stream(r, "t");
  CO_ASSERT(st);
  co_await r.peer.send(9, st->id(), Bytes(1000, 0xaa));          // unknown type with payload
  co_await r.peer.send(0xff, 0);                                 // unknown type, empty
  co_await r.peer.send(kFrameData, 777, Bytes(kMaxPayload, 1));  // unknown stream
  co_await r.peer.send(kFrameData, st->id());                    // empty data
  co_await r.peer.send(kFrameFin, 778);
  co_await r.peer.send(kFrameReset, 779);
  co_await r.peer.window(780, 1000);
  co_await r.peer.send(kFrameWindow, st->id(), Bytes(2, 1));  // too short to count
  co_await r.peer.send(kFramePong, 0);                        // never asked for
  co_await r.peer.send(kFrameOpen, 5, bytes_of("x"));
  auto seen = co_await r.peer.sync();
  // Only the refused open (no handler) is answered.
  CO_ASSERT(seen.size() == 1);
  EXPECT_EQ(seen[0].type, kFrameReset);
  EXPECT_EQ(seen[0].id, 5u);
  EXPECT_FALSE(r.sess->isClosed());
  EXPECT_EQ(r.sess->activeStreams(), 1u);
  // The stream still works; the short window gave no credit (1 MiB exactly goes out).
  co_await r.peer.send(kFrameData, st->id(), bytes_of("z"));
  IoResult rd = co_await read_some(st, 10);
  EXPECT_EQ(rd.n, 1u);
  Bytes data = pattern(MiB + 1, 8);
  auto [w, sizes] = co_await (write_all(st, data) && read_then_deadline(r.peer, MiB, st, nullptr, 50ms));
  EXPECT_EQ(w.n, MiB);
}
TEST(MuxSession, OddFramesLeaveTheSessionAlone) { run(odd_frames_are_harmless()); }

Task<void> silence_limit() {
  SessionOptions opts;
  opts.pingInterval = 20ms;
  opts.pingTimeout = 100ms;
  LogCapture logs;
  auto r = co_await raw_session(nullptr, opts);
  Cleanup cleanup{r.sess, r.peer.conn()};
  // Read the pings, never answer.
  int pings = 0;
  for (;;) {
    Frame f = co_await r.peer.read();
    if (f.err) break;
    EXPECT_EQ(f.type, kFramePing);
    EXPECT_EQ(f.id, 0u);
    EXPECT_TRUE(f.payload.empty());
    pings++;
  }
  EXPECT_GE(pings, 1);
  EXPECT_TRUE(r.sess->isClosed());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"mux: peer silent for 0s, closing session"});
}
TEST(MuxSession, SilentPeerEndsTheSession) { run(silence_limit()); }

Task<void> answered_pings_keep_alive() {
  SessionOptions opts;
  opts.pingInterval = 20ms;
  opts.pingTimeout = 200ms;
  auto r = co_await raw_session(nullptr, opts);
  Cleanup cleanup{r.sess, r.peer.conn()};
  auto answer = [](RawPeer& peer, int n) -> Task<int> {
    int answered = 0;
    while (answered < n) {
      Frame f = co_await peer.read();
      if (f.err) break;
      if (f.type == kFramePing) {
        co_await peer.send(kFramePong, 0);
        answered++;
      }
    }
    co_return answered;
  };
  // 40 pings answered: well past the silence limit.
  int answered = co_await answer(r.peer, 40);
  EXPECT_EQ(answered, 40);
  EXPECT_FALSE(r.sess->isClosed());
  co_await r.peer.sync();
  EXPECT_GT(r.sess->rtt().count(), 0);
}
TEST(MuxSession, AnsweredPingsKeepTheSessionAndMeasureRtt) { run(answered_pings_keep_alive()); }

Task<void> open_timeout_closes_late_stream() {
  auto p = co_await tcp_pair();
  auto gate = std::make_shared<GateConn>(p.a, p.a->executor());
  auto sess = newSession(gate, nullptr, SessionOptions());
  RawPeer peer(p.b);
  Cleanup cleanup{sess, p.b};

  auto ok = co_await sess->openTimeout("fast", 5s);
  CO_ASSERT(ok.ok());
  Frame f = co_await peer.read();
  EXPECT_EQ(f.type, kFrameOpen);

  gate->hold();  // the connection stops taking writes
  auto late = co_await sess->openTimeout("late", 50ms);
  EXPECT_TRUE(late.error().is(kErrOpenTimeout)) << late.error().text();
  EXPECT_EQ(late.error().text(), "mux: open timeout");
  gate->release();
  // The open goes out after all, and the stream nobody wanted is closed right behind it.
  Frame open = co_await peer.read();
  Frame fin = co_await peer.read();
  EXPECT_EQ(open.type, kFrameOpen);
  EXPECT_EQ(asText(open.payload), "late");
  EXPECT_EQ(fin.type, kFrameFin);
  EXPECT_EQ(fin.id, open.id);
  EXPECT_EQ(sess->activeStreams(), 1u);  // only "fast"
}
TEST(MuxSession, OpenTimeoutClosesTheLateStream) { run(open_timeout_closes_late_stream()); }

Task<void> table_limit_local() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  std::vector<StreamPtr> streams;
  for (std::size_t i = 0; i < kMaxStreams; i++) {
    auto st = co_await r.sess->open("t");
    CO_ASSERT(st.ok());
    streams.push_back(*st);
  }
  auto over = co_await r.sess->open("t");
  EXPECT_TRUE(over.error().is(kErrTooManyStreams));
  EXPECT_EQ(over.error().text(), "mux: too many streams");
  co_await streams[100]->close();
  auto again = co_await r.sess->open("t");
  EXPECT_TRUE(again.ok());
  std::size_t opens = 0, fins = 0;
  auto seen = co_await r.peer.sync();
  for (const auto& f : seen) {
    opens += f.type == kFrameOpen;
    fins += f.type == kFrameFin;
  }
  EXPECT_EQ(opens, kMaxStreams + 1);
  EXPECT_EQ(fins, 1u);
}
TEST(MuxSession, TableHoldsAtMost4096StreamsForOpen) { run(table_limit_local()); }

Task<void> table_limit_remote() {
  auto accepted = std::make_shared<std::vector<StreamPtr>>();
  Handler keep = [accepted](StreamPtr s) -> Task<void> {
    accepted->push_back(std::move(s));
    co_return;
  };
  auto r = co_await raw_session(keep, SessionOptions());
  Cleanup cleanup{r.sess, r.peer.conn()};
  Bytes wire;
  for (uint32_t id = 1; id <= kMaxStreams + 1; id++) {
    auto f = RawPeer::frame(kFrameOpen, id, asBytes("route-" + std::to_string(id)));
    wire.insert(wire.end(), f.begin(), f.end());
  }
  co_await r.peer.send_bytes(wire);
  auto seen = co_await r.peer.sync();
  CO_ASSERT(seen.size() == 1);
  EXPECT_EQ(seen[0].type, kFrameReset);
  EXPECT_EQ(seen[0].id, kMaxStreams + 1);
  EXPECT_EQ(accepted->size(), kMaxStreams);
  EXPECT_EQ(r.sess->activeStreams(), kMaxStreams);
  CO_ASSERT(!accepted->empty());
  EXPECT_EQ(accepted->front()->target(), "route-1");
  // A repeated open of a live id is ignored.
  co_await r.peer.send(kFrameOpen, 1, bytes_of("again"));
  EXPECT_TRUE((co_await r.peer.sync()).empty());
  EXPECT_EQ(accepted->size(), kMaxStreams);
  accepted->clear();
}
TEST(MuxSession, TableHoldsAtMost4096StreamsFromThePeer) { run(table_limit_remote()); }

// Writers of parallel streams take turns frame by frame.
Task<void> writers_take_turns() {
  auto r = co_await raw_session();
  Cleanup cleanup{r.sess, r.peer.conn()};
  constexpr int kStreams = 4;
  std::vector<StreamPtr> streams;
  for (int i = 0; i < kStreams; i++) {
    StreamPtr st = co_await open_stream(r, "t");
    CO_ASSERT(st);
    streams.push_back(st);
  }
  auto ex = co_await asio::this_coro::executor;
  WaitGroup wg(ex);
  struct Writer {
    static Task<void> run(StreamPtr st, WaitGroup& wg) {
      co_await st->write(pattern(MiB, st->id()));
      wg.done();
    }
  };
  for (auto& st : streams) {
    wg.add();
    asio::co_spawn(ex, Writer::run(st, wg), asio::detached);
  }
  std::map<uint32_t, std::size_t> frames;
  std::size_t first_done_at = 0;
  std::map<uint32_t, std::size_t> at_first_done;
  for (std::size_t total = 0; total < kStreams * MiB;) {
    Frame f = co_await r.peer.read();
    CO_ASSERT(!f.err && f.type == kFrameData);
    total += f.payload.size();
    if (++frames[f.id] == MiB / kMaxPayload && first_done_at == 0) {
      first_done_at = total;
      at_first_done = frames;
    }
  }
  co_await wg.wait();
  // When the first stream has sent all its data, every other one has sent most of its own.
  for (auto& [id, n] : at_first_done) { EXPECT_GE(n * 2, MiB / kMaxPayload) << "stream " << id << " starved"; }
  EXPECT_EQ(at_first_done.size(), static_cast<std::size_t>(kStreams));
}
TEST(MuxSession, ParallelWritersShareTheConnection) { run(writers_take_turns()); }

}  // namespace
}  // namespace varkel::mux::test
