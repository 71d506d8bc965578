// Two sessions talking to each other: one opens streams, the other accepts them with a handler.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <thread>
#include <utility>

#include "mux_test_util.h"

namespace varkel::mux::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// The accepting side: answers with the stream's target and a line feed, then echoes every byte
// until the opener's FIN, then closes.
Task<void> echo(StreamPtr st) {
  std::string hello = st->target() + "\n";
  IoResult w = co_await st->write(asBytes(hello));
  Bytes buf(20011);
  while (w.ok()) {
    IoResult r = co_await st->read(buf);
    if (!r.ok()) break;
    w = co_await st->write(std::span<const uint8_t>(buf.data(), r.n));
  }
  co_await st->close();
}

Task<Error> write_in_pieces(StreamPtr st, const Bytes& data, uint64_t seed) {
  std::size_t off = 0;
  for (uint64_t k = seed; off < data.size(); k++) {
    std::size_t n = std::min<std::size_t>(data.size() - off, 1 + (k * 7919) % 70000);
    IoResult w = co_await st->write(std::span<const uint8_t>(data.data() + off, n));
    if (!w.ok()) co_return w.err;
    off += n;
  }
  co_return co_await st->closeWrite();
}

struct ReadAll {
  Bytes data;
  Error err;
};

Task<ReadAll> read_all(StreamPtr st, std::size_t bufsize) {
  ReadAll out;
  Bytes buf(bufsize);
  for (;;) {
    IoResult r = co_await st->read(buf);
    if (!r.ok()) {
      out.err = r.err;
      co_return out;
    }
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
  }
}

struct Tally {
  int ok = 0;
  std::vector<std::string> failures;
};

Task<void> one_stream(SessionPtr sess, int i, std::size_t size, Tally& tally, WaitGroup& wg) {
  std::string target = "exit-route-" + std::to_string(i);
  auto st = co_await sess->openTimeout(target, std::chrono::seconds(10));
  if (!st.ok()) {
    tally.failures.push_back(target + ": open: " + st.error().text());
    wg.done();
    co_return;
  }
  Bytes data = pattern(size, static_cast<uint64_t>(i));
  auto [werr, got] = co_await (write_in_pieces(*st, data, static_cast<uint64_t>(i)) &&
                               read_all(*st, 1000 + 997 * static_cast<std::size_t>(i)));
  Bytes expect = bytes_of(target + "\n");
  expect.insert(expect.end(), data.begin(), data.end());
  if (werr) tally.failures.push_back(target + ": write: " + werr.text());
  else if (!got.err.eof()) tally.failures.push_back(target + ": read: " + got.err.text());
  else if (got.data != expect) tally.failures.push_back(target + ": data differ");
  else tally.ok++;
  co_await (*st)->close();
  wg.done();
}

Task<void> many_streams_both_ways() {
  auto p = co_await tcp_pair();
  auto server = newSession(p.b, echo, SessionOptions());
  auto client = newSession(p.a, nullptr, SessionOptions());
  Cleanup c1{server, nullptr}, c2{client, nullptr};
  auto ex = co_await asio::this_coro::executor;
  constexpr int kStreams = 100;
  Tally tally;
  WaitGroup wg(ex);
  wg.add(kStreams);
  for (int i = 0; i < kStreams; i++) {
    // Empty, small, and several beyond the 1 MiB initial credit.
    std::size_t size = (static_cast<std::size_t>(i) * 24593) % (768 << 10) + (i % 10 == 3 ? (2 << 20) : 0);
    if (i == 0) size = 0;
    asio::co_spawn(ex, one_stream(client, i, size, tally, wg), asio::detached);
  }
  co_await wg.wait();
  EXPECT_EQ(tally.ok, kStreams);
  for (const auto& f : tally.failures) ADD_FAILURE() << f;
  // Every stream left both tables once both sides had closed it.
  co_await sleep(std::chrono::milliseconds(20));
  EXPECT_EQ(client->activeStreams(), 0u);
  EXPECT_EQ(server->activeStreams(), 0u);
  EXPECT_FALSE(client->isClosed());
  EXPECT_FALSE(server->isClosed());
  client->close();
  co_await server->done();  // the client's end reaches the server as end-of-file
}
TEST(MuxSessions, HundredStreamsByteExactBothWays) { run(many_streams_both_ways()); }

// A session that accepts streams may open its own as well; ids the peer uses are skipped.
Task<void> both_sides_open() {
  auto p = co_await tcp_pair();
  auto accepted = std::make_shared<std::vector<StreamPtr>>();
  Handler keep = [accepted](StreamPtr s) -> Task<void> {
    accepted->push_back(std::move(s));
    co_return;
  };
  auto a = newSession(p.a, keep, SessionOptions());
  auto b = newSession(p.b, keep, SessionOptions());
  Cleanup c1{a, nullptr}, c2{b, nullptr};
  auto from_a = co_await a->open("from a");  // id 1 on both sides now
  CO_ASSERT(from_a.ok());
  co_await sleep(std::chrono::milliseconds(20));
  auto from_b = co_await b->open("from b");
  CO_ASSERT(from_b.ok());
  EXPECT_EQ((*from_a)->id(), 1u);
  EXPECT_EQ((*from_b)->id(), 2u);
  co_await sleep(std::chrono::milliseconds(20));
  CO_ASSERT(accepted->size() == 2);
  // Each side's stream talks to the stream the other side accepted.
  co_await (*from_b)->write(asBytes("ping"));
  Bytes buf(16);
  StreamPtr at_a = (*accepted)[0]->target() == "from b" ? (*accepted)[0] : (*accepted)[1];
  IoResult r = co_await at_a->read(buf);
  EXPECT_EQ(asText(std::span<const uint8_t>(buf.data(), r.n)), "ping");
  accepted->clear();
}
TEST(MuxSessions, BothSidesOpenWithoutSharingIds) { run(both_sides_open()); }

// Handlers that wait on something other than their stream (a far side that never answers).
struct HandlerCount {
  int running = 0;
  int ended = 0;
};

Handler stuck_handler(std::shared_ptr<HandlerCount> count) {
  return [count](StreamPtr s) -> Task<void> {
    struct Leave {
      HandlerCount& c;
      ~Leave() {
        --c.running;
        ++c.ended;
      }
    };
    ++count->running;
    Leave leave{*count};
    co_await sleep(std::chrono::hours(1));
  };
}

// Ending a session ends the handlers it started, also those blocked elsewhere.
Task<void> close_ends_handlers() {
  auto count = std::make_shared<HandlerCount>();
  auto p = co_await tcp_pair();
  auto server = newSession(p.b, stuck_handler(count));
  auto client = newSession(p.a);
  Cleanup c1{server, nullptr}, c2{client, nullptr};
  CO_ASSERT((co_await client->open("one")).ok());
  CO_ASSERT((co_await client->open("two")).ok());
  co_await sleep(std::chrono::milliseconds(20));
  CO_ASSERT(count->running == 2);
  server->close();
  co_await sleep(std::chrono::milliseconds(20));
  EXPECT_EQ(count->running, 0);
  EXPECT_EQ(count->ended, 2);
  co_await client->done();
}
TEST(MuxSessions, ClosingASessionEndsItsHandlers) { run(close_ends_handlers()); }

// A session started in its owner's scope ends when that scope is cancelled, with its handlers,
// and quietly: the cancelled reads are not failures worth a log line.
Task<void> owner_scope_ends_session() {
  LogCapture logs;
  auto count = std::make_shared<HandlerCount>();
  TaskScope owner;
  SessionOptions opts;
  opts.scope = &owner;
  auto p = co_await tcp_pair();
  auto server = newSession(p.b, stuck_handler(count), opts);
  auto client = newSession(p.a);
  Cleanup c1{server, nullptr}, c2{client, nullptr};
  CO_ASSERT((co_await client->open("one")).ok());
  co_await sleep(std::chrono::milliseconds(20));
  CO_ASSERT(count->running == 1);
  EXPECT_EQ(owner.running(), 4u);  // reader, writer, liveness loop, one handler

  owner.cancel();
  co_await server->done();
  co_await owner.wait();
  EXPECT_EQ(owner.running(), 0u);
  EXPECT_EQ(count->running, 0);
  // The connection was closed: the far side sees the end.
  co_await client->done();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});

  // Under a scope that is already cancelled a session ends before it starts.
  auto q = co_await tcp_pair();
  auto late = newSession(q.a, nullptr, opts);
  EXPECT_TRUE(late->isClosed());
  auto opened = co_await late->open("x");
  EXPECT_TRUE(opened.error().is(kErrSessionClosed));
  q.b->closeNow();
}
TEST(MuxSessions, CancellingTheOwnersScopeEndsTheSession) { run(owner_scope_ends_session()); }

// Streams of a session on one loop used from another through onLoop: several at once, byte-exact
// both ways, a read deadline set from the far loop, and a read ended by cancelling its task.
Task<void> use_from_away(SessionPtr sess, int i, Tally& tally, WaitGroup& wg) {
  auto here = co_await asio::this_coro::executor;
  std::string target = "away-" + std::to_string(i);
  auto opened = co_await asio::co_spawn(sess->executor(), sess->openTimeout(target, 10s), asio::use_awaitable);
  if (!opened.ok()) {
    tally.failures.push_back(target + ": open: " + opened.error().text());
    wg.done();
    co_return;
  }
  StreamPtr st = onLoop(*opened, here);
  EXPECT_TRUE(st->executor() == here);
  EXPECT_EQ(st->target(), target);
  Bytes data = pattern(300000 + 1000 * static_cast<std::size_t>(i), static_cast<uint64_t>(i));
  auto [werr, got] = co_await (write_in_pieces(st, data, static_cast<uint64_t>(i)) && read_all(st, 40000));
  Bytes expect = bytes_of(target + "\n");
  expect.insert(expect.end(), data.begin(), data.end());
  if (werr) tally.failures.push_back(target + ": write: " + werr.text());
  else if (!got.err.eof()) tally.failures.push_back(target + ": read: " + got.err.text());
  else if (got.data != expect) tally.failures.push_back(target + ": data differ");
  else tally.ok++;
  co_await st->close();
  wg.done();
}

Task<void> read_into(StreamPtr st, IoResult& out) {
  uint8_t b[16];
  out = co_await st->read(b);
}

Task<void> streams_from_away(SessionPtr sess) {
  auto here = co_await asio::this_coro::executor;
  Tally tally;
  WaitGroup wg(here);
  constexpr int kStreams = 8;
  wg.add(kStreams);
  TaskScope scope;
  for (int i = 0; i < kStreams; i++) scope.spawn(here, use_from_away(sess, i, tally, wg));
  co_await wg.wait();
  EXPECT_EQ(tally.ok, kStreams);
  EXPECT_EQ(tally.failures, std::vector<std::string>{});

  // The echo side says hello, then waits: a deadline set from here ends the next read.
  auto opened = co_await asio::co_spawn(sess->executor(), sess->openTimeout("quiet", 10s), asio::use_awaitable);
  CO_ASSERT(opened.ok());
  StreamPtr st = onLoop(*opened, here);
  Bytes hello(6);
  CO_ASSERT(!(co_await readFull(*st, hello)));
  st->setReadDeadline(Clock::now() + 50ms);
  uint8_t b[1];
  IoResult r = co_await st->read(b);
  EXPECT_TRUE(r.err.is(kErrTimeout)) << r.err.text();
  st->setReadDeadline(kNoDeadline);

  // A read waiting on the far loop ends when its task here is cancelled.
  IoResult cut{1, Error()};
  TaskScope reader;
  reader.spawn(here, read_into(st, cut));
  co_await sleep(20ms);
  EXPECT_EQ(reader.running(), 1u);
  reader.cancel();
  co_await reader.wait();  // would wait for the close below if the cancellation did not reach the read
  EXPECT_EQ(cut.n, 1u);    // the read never completed: its task ended by the cancellation
  co_await st->close();
  co_await scope.wait();
}

TEST(MuxSessions, StreamsUsedFromAnotherLoop) {
  asio::io_context home;
  auto guard = asio::make_work_guard(home);
  std::thread homeThread([&home] { home.run(); });
  std::promise<std::pair<SessionPtr, SessionPtr>> made;
  asio::co_spawn(
      home,
      [&made]() -> Task<void> {
        auto p = co_await tcp_pair();
        made.set_value({newSession(p.a), newSession(p.b, echo)});
      },
      asio::detached);
  auto [opener, acceptor] = made.get_future().get();
  EXPECT_FALSE(opener->executor() == asio::any_io_executor());
  run(streams_from_away(opener));
  std::promise<void> closed;
  asio::post(home, [&, o = opener, a = acceptor] {
    o->close();
    a->close();
    closed.set_value();
  });
  closed.get_future().wait();
  opener.reset();
  acceptor.reset();
  guard.reset();
  homeThread.join();
}

}  // namespace
}  // namespace varkel::mux::test
