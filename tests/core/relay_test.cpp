// The relay over real loopback sockets: bytes arrive unchanged and counted, the end of one side
// is passed on as a half-close and the answer still gets through, failures reach the other side
// as resets, a pair stuck on a silent server is released when its client goes, and idle relays
// hold no copy buffer nor pipe.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/as_tuple.hpp>

#include <poll.h>
#include <sys/socket.h>

#include "core/traffic/relay.h"
#include "lib/mux/mux.h"
#include "core/traffic/stats.h"
#include "exchanger_testkit.h"
#include "lib/base/readiness.h"
#include "lib/base/runtime.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testkit;
using namespace std::chrono_literals;
using varkel::testing::run_task;

namespace {

// app <-> (client conn c) relay (upstream u) <-> server
struct Rig {
  ConnPtr app, c, u, server;
};

// An upstream that can wait for input without a buffer, as VMess connections can.
class ReadyConn final : public Conn, public ReadinessWaiter {
 public:
  explicit ReadyConn(std::shared_ptr<TcpConn> t) : t_(std::move(t)) {}
  Task<void> waitReadable() override {
    co_await t_->socket().async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  }
  Task<IoResult> read(std::span<uint8_t> b) override { return t_->read(b); }
  Task<IoResult> write(std::span<const uint8_t> b) override { return t_->write(b); }
  Task<Error> close() override { return t_->close(); }
  Task<Error> abort() override { return t_->abort(); }
  bool canCloseWrite() const override { return true; }
  Task<Error> closeWrite() override { return t_->closeWrite(); }
  void setReadDeadline(Deadline t) override { t_->setReadDeadline(t); }
  void setWriteDeadline(Deadline t) override { t_->setWriteDeadline(t); }
  std::string localAddr() const override { return t_->localAddr(); }
  std::string remoteAddr() const override { return t_->remoteAddr(); }
  asio::any_io_executor executor() const override { return t_->executor(); }

 private:
  std::shared_ptr<TcpConn> t_;
};

Task<Rig> rig(bool readyUpstream = false) {
  auto client = co_await tcpPair();
  auto upstream = co_await tcpPair();
  ConnPtr u = upstream.a;
  if (readyUpstream) u = std::make_shared<ReadyConn>(upstream.a);
  co_return Rig{client.a, client.b, u, upstream.b};
}

Task<void> writeThen(ConnPtr c, std::vector<uint8_t> data, bool closeWrite) {
  IoResult w = co_await c->write(data);
  EXPECT_TRUE(w.ok()) << w.err.text();
  if (closeWrite) { EXPECT_FALSE(co_await c->closeWrite()); }
}

}  // namespace

TEST(RelayConn, CopiesBothWaysExactlyAndCounts) {
  // Both directions at once, large enough for many buffer turns; the app ends first, so the
  // server's answer is written before the app closes its side.
  auto ok = run_task([]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    Rig r = co_await rig();
    traffic::Stats st;
    auto upData = randomBytes(3 * 1024 * 1024 + 17, 1);
    auto downData = randomBytes(2 * 1024 * 1024 + 5, 2);
    bool relayDone = false;
    asio::co_spawn(
        ex,
        [](ConnPtr u, ConnPtr c, traffic::Stats& st, bool* done) -> Task<void> {
          co_await relayConnCount(u, c, st);
          *done = true;
        }(r.u, r.c, st, &relayDone),
        asio::detached);

    // Server: read exactly the upload, then send the download.
    auto serverGot = std::make_shared<std::vector<uint8_t>>();
    asio::co_spawn(
        ex,
        [](ConnPtr s, std::size_t want, std::vector<uint8_t> answer,
           std::shared_ptr<std::vector<uint8_t>> got) -> Task<void> {
          got->resize(want);
          EXPECT_FALSE(co_await readFull(*s, *got));
          co_await s->write(answer);
        }(r.server, upData.size(), downData, serverGot),
        asio::detached);

    co_await writeThen(r.app, upData, false);
    std::vector<uint8_t> appGot(downData.size());
    EXPECT_FALSE(co_await readFull(*r.app, appGot));
    EXPECT_EQ(*serverGot, upData);
    EXPECT_EQ(appGot, downData);
    EXPECT_EQ(st.up.load(), static_cast<int64_t>(upData.size()));
    EXPECT_EQ(st.down.load(), static_cast<int64_t>(downData.size()));
    EXPECT_EQ(st.active.load(), 1);

    // The app ends its side: the server sees the end, and the relay is over once it ends too.
    (void)co_await r.app->close();
    Error serr;
    auto rest = co_await readAll(r.server, &serr);
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(serr.eof()) << serr.text();
    (void)co_await r.server->close();
    while (!relayDone) co_await sleepFor(5ms);
    EXPECT_EQ(st.active.load(), 0);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// Either side may end its data first: the end is passed on as a half-close and the other
// direction keeps flowing, for a connection upstream (direct TCP, VMess) as for an exit stream.
TEST(RelayPair, AHalfCloseEitherWayLetsTheOtherDirectionFinish) {
  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client ends first" : "server ends first");
    auto ok = run_task(
        [](bool clientFirst) -> Task<bool> {
          auto ex = co_await asio::this_coro::executor;
          Rig r = co_await rig();
          traffic::Stats st;
          bool relayDone = false;
          asio::co_spawn(
              ex,
              [](ConnPtr u, ConnPtr c, traffic::Stats& st, bool* done) -> Task<void> {
                co_await relayConnCount(u, c, st, 5s);
                *done = true;
              }(r.u, r.c, st, &relayDone),
              asio::detached);

          ConnPtr first = clientFirst ? r.app : r.server;
          ConnPtr second = clientFirst ? r.server : r.app;
          std::string request = "GET / HTTP/1.0\r\n\r\n";
          std::vector<uint8_t> requestBytes(request.begin(), request.end());
          co_await writeThen(first, requestBytes, true);
          Error err;
          auto req = co_await readAll(second, &err);
          EXPECT_EQ(std::string(req.begin(), req.end()), request);
          EXPECT_TRUE(err.eof()) << err.text();
          // Only now does the other side answer, after the half-close.
          auto answer = randomBytes(300000, 3);
          co_await second->write(answer);
          (void)co_await second->close();
          Error aerr;
          auto got = co_await readAll(first, &aerr);
          EXPECT_EQ(got, answer);
          EXPECT_TRUE(aerr.eof()) << aerr.text();
          (void)co_await first->close();
          while (!relayDone) co_await sleepFor(5ms);
          auto up = static_cast<int64_t>(clientFirst ? request.size() : answer.size());
          auto down = static_cast<int64_t>(clientFirst ? answer.size() : request.size());
          EXPECT_EQ(st.up.load(), up);
          EXPECT_EQ(st.down.load(), down);
          EXPECT_EQ(st.active.load(), 0);
          co_return true;
        }(clientFirst),
        30s);
    EXPECT_TRUE(ok);
  }
}

// A multiplexer session pair over loopback TCP: near opens a stream, far's handler takes it.
struct MuxRig {
  mux::SessionPtr near, far;
  mux::StreamPtr s, peer;
};

Task<MuxRig> muxRig() {
  auto tp = co_await tcpPair();
  auto slot = std::make_shared<mux::StreamPtr>();
  MuxRig m;
  m.far = mux::newSession(tp.b, [slot](mux::StreamPtr st) -> Task<void> {
    *slot = std::move(st);
    co_return;
  });
  m.near = mux::newSession(tp.a);
  auto s = co_await m.near->open("target");
  EXPECT_TRUE(s.ok()) << s.error().text();
  if (s.ok()) m.s = *s;
  for (int i = 0; i < 400 && !*slot; ++i) co_await sleepFor(5ms);
  m.peer = *slot;
  co_return m;
}

// How the upstream ends decides how the client's connection ends: a FIN only after a normal
// end, a reset when the upstream failed, so a download without its own length field is never
// taken for complete.
TEST(RelayPair, AFailedUpstreamResetsTheClient) {
  struct Case {
    const char* name;
    bool stream;  // upstream is a multiplexer stream (else TCP)
    bool fails;   // the far side aborts instead of ending normally
  };
  const Case cases[] = {
      {"TCP upstream ends", false, false},
      {"TCP upstream reset", false, true},
      {"stream ends", true, false},
      {"stream reset by the peer", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = run_task(
        [](Case c) -> Task<bool> {
          auto ex = co_await asio::this_coro::executor;
          auto client = co_await tcpPair();
          ConnPtr app = client.a;
          ConnPtr u, far;
          MuxRig m;
          if (c.stream) {
            m = co_await muxRig();
            u = m.s;
            far = m.peer;
          } else {
            auto up = co_await tcpPair();
            u = up.a;
            far = up.b;
          }
          if (!u || !far) co_return false;
          traffic::Stats st;
          bool relayDone = false;
          asio::co_spawn(
              ex,
              [](ConnPtr u, ConnPtr c, traffic::Stats& st, bool* done) -> Task<void> {
                co_await relayAndCount(u, c, st, 5s);
                *done = true;
              }(u, client.b, st, &relayDone),
              asio::detached);

          auto part = randomBytes(100000, 9);
          co_await far->write(part);
          co_await sleepFor(50ms);
          if (c.fails) {
            (void)co_await far->abort();
          } else {
            (void)co_await far->close();
          }
          Error err;
          auto got = co_await readAll(app, &err);
          if (c.fails) {
            EXPECT_TRUE(err) << "a cut transfer must not end like a finished one";
            EXPECT_FALSE(err.eof()) << err.text();
          } else {
            EXPECT_EQ(got, part);
            EXPECT_TRUE(err.eof()) << err.text();
          }
          (void)co_await app->close();
          for (int i = 0; i < 400 && !relayDone; ++i) co_await sleepFor(5ms);
          EXPECT_TRUE(relayDone);
          EXPECT_EQ(st.active.load(), 0);
          if (m.near) m.near->close();
          if (m.far) m.far->close();
          co_return true;
        }(c),
        30s);
    EXPECT_TRUE(ok);
  }
}

TEST(RelayPair, AClientResetReleasesAPairStuckWritingToASilentServer) {
  // The server neither reads nor writes: the upload fills every buffer on the way and the relay
  // waits in a write to the server. The app then resets its connection; nothing reads from it
  // any more, yet the relay must notice and let both connections go.
  auto ok = run_task(
      []() -> Task<bool> {
        auto ex = co_await asio::this_coro::executor;
        Rig r = co_await rig();
        traffic::Stats st;
        bool relayDone = false;
        asio::co_spawn(
            ex,
            [](ConnPtr u, ConnPtr c, traffic::Stats& st, bool* done) -> Task<void> {
              co_await relayConnCount(u, c, st);
              *done = true;
            }(r.u, r.c, st, &relayDone),
            asio::detached);
        asio::co_spawn(
            ex,
            [](ConnPtr app) -> Task<void> {
              auto flood = randomBytes(32 * 1024 * 1024, 4);
              (void)co_await app->write(flood);  // fails once the app is reset below
            }(r.app),
            asio::detached);
        int64_t last = -1;
        while (st.up.load() != last) {  // until the upload stalls
          last = st.up.load();
          co_await sleepFor(200ms);
        }
        EXPECT_LT(st.up.load(), 32 * 1024 * 1024);
        EXPECT_FALSE(relayDone);
        (void)co_await r.app->abort();
        for (int i = 0; i < 1000 && !relayDone; ++i) co_await sleepFor(5ms);
        EXPECT_TRUE(relayDone) << "the pair is still held after the client's reset";
        EXPECT_EQ(st.active.load(), 0);
        auto* up = dynamic_cast<TcpConn*>(r.u.get());
        EXPECT_TRUE(up != nullptr && !up->socket().is_open()) << "the upstream descriptor is still open";
        co_return true;
      }(),
      60s);
  EXPECT_TRUE(ok);
}

TEST(RelayPair, GivingUpAfterTheHalfCloseWaitResetsBothSides) {
  // The client half-closes, the far side never answers nor closes. After the half-close wait
  // the relay gives up, and tells both sides: a multiplexer peer drops the stream from its table
  // (or its table would fill with streams nobody will ever end), a TCP server cannot write into
  // a dead pair, and the client learns that no answer will come.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream upstream" : "TCP upstream");
    auto ok = run_task(
        [](bool stream) -> Task<bool> {
          auto client = co_await tcpPair();
          ConnPtr app = client.a;
          ConnPtr u, far;
          MuxRig m;
          if (stream) {
            m = co_await muxRig();
            u = m.s;
            far = m.peer;
          } else {
            auto up = co_await tcpPair();
            u = up.a;
            far = up.b;
          }
          if (!u || !far) co_return false;
          traffic::Stats st;
          EXPECT_FALSE(co_await app->closeWrite());
          co_await relayAndCount(u, client.b, st, 50ms);
          EXPECT_EQ(st.active.load(), 0);
          uint8_t b[1];
          if (stream) {
            for (int i = 0; i < 400 && m.far->activeStreams() != 0; ++i) co_await sleepFor(5ms);
            EXPECT_EQ(m.far->activeStreams(), 0u);
            EXPECT_EQ(m.near->activeStreams(), 0u);
            IoResult r1 = co_await far->read(b);
            EXPECT_TRUE(r1.err.is(mux::kErrStreamReset)) << r1.err.text();
          } else {
            // The client's end was passed on as a half-close first.
            IoResult r1 = co_await far->read(b);
            EXPECT_TRUE(r1.err.eof()) << r1.err.text();
            IoResult w{};
            for (int i = 0; i < 50 && w.ok(); ++i) {
              w = co_await far->write(bytesOf("late"));
              co_await sleepFor(5ms);
            }
            EXPECT_FALSE(w.ok()) << "the server still writes into a pair the relay gave up on";
          }
          IoResult ra = co_await app->read(b);
          EXPECT_TRUE(ra.err && !ra.err.eof()) << ra.err.text();
          if (m.near) m.near->close();
          if (m.far) m.far->close();
          co_return true;
        }(stream),
        30s);
    EXPECT_TRUE(ok);
  }
}

namespace {

// The half-close wait of the stalled-upload tests.
constexpr std::chrono::milliseconds kWait{400};

void setBuffer(const ConnPtr& c, int option, int bytes) {
  auto* tcp = dynamic_cast<TcpConn*>(c.get());
  ASSERT_NE(tcp, nullptr);
  ASSERT_EQ(::setsockopt(tcp->socket().native_handle(), SOL_SOCKET, option, &bytes, sizeof bytes), 0);
}

// A loopback connection with small buffers towards b from the start, so that little of an upload
// fits on the way to a server that does not read.
Task<TcpPair> smallBufferPair() {
  auto ex = co_await asio::this_coro::executor;
  auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor acc(ex, tcp::endpoint(loopback, 0));
  acc.set_option(asio::socket_base::receive_buffer_size(16384));
  tcp::socket client(ex);
  client.open(tcp::v4());
  client.set_option(asio::socket_base::send_buffer_size(16384));
  co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto server = co_await acc.async_accept(asio::use_awaitable);
  co_return TcpPair{std::make_shared<TcpConn>(std::move(client)), std::make_shared<TcpConn>(std::move(server))};
}

// The relay's side of the client connection has received the client's end.
bool endReceived(const ConnPtr& c) {
  auto* tcp = dynamic_cast<TcpConn*>(c.get());
  pollfd p{tcp->socket().native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLRDHUP) != 0;
}

}  // namespace

// The client sends its data and ends normally, but the server reads nothing: the upload stays
// stuck in a write, and the client's end behind it is never read. The pair is given the
// half-close wait from the client's end, then the server gets a reset and both connections go,
// on every kind of upstream. A server that still reads, however slowly, keeps its pair.
TEST(RelayPair, AClientEndBehindAServerThatReadsNothingIsBoundedByTheHalfCloseWait) {
  enum class Kind { kTcp, kReady, kStream };
  struct Case {
    const char* name;
    Kind kind;
    bool serverReads;  // slowly at first, after the client's end, then answers
  };
  const Case cases[] = {
      {"direct TCP upstream, silent server", Kind::kTcp, false},
      {"VMess-like upstream, silent server", Kind::kReady, false},
      {"exit stream, silent far side", Kind::kStream, false},
      {"direct TCP upstream, slow server", Kind::kTcp, true},
      {"VMess-like upstream, slow server", Kind::kReady, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = run_task(
        [](Case c) -> Task<bool> {
          auto ex = co_await asio::this_coro::executor;
          auto client = co_await tcpPair();
          ConnPtr app = client.a, relayClient = client.b;
          ConnPtr u, far;
          MuxRig m;
          std::size_t size;
          if (c.kind == Kind::kStream) {
            m = co_await muxRig();
            u = m.s;
            far = m.peer;
            size = (1u << 20) + 128 * 1024;  // beyond the stream's 1 MiB of send credit
          } else {
            auto up = co_await smallBufferPair();
            u = c.kind == Kind::kReady ? ConnPtr(std::make_shared<ReadyConn>(up.a)) : ConnPtr(up.a);
            far = up.b;
            size = 256 * 1024;
          }
          if (!u || !far) co_return false;
          // Room on the relay's side for what the server does not take, so that the client's data
          // and its end leave the client.
          setBuffer(relayClient, SO_RCVBUF, 200000);
          traffic::Stats st;
          bool relayDone = false;
          asio::co_spawn(
              ex,
              [](ConnPtr u, ConnPtr c, traffic::Stats& st, bool* done, std::chrono::milliseconds w) -> Task<void> {
                co_await relayAndCount(u, c, st, w);
                *done = true;
              }(u, relayClient, st, &relayDone, kWait),
              asio::detached);

          auto upload = randomBytes(size, 12);
          co_await writeThen(app, upload, true);
          for (int i = 0; i < 400 && !endReceived(relayClient); ++i) co_await sleepFor(5ms);
          EXPECT_TRUE(endReceived(relayClient)) << "the client's end did not reach the relay";
          auto ended = Clock::now();

          if (c.serverReads) {
            // Small reads 50 ms apart for longer than the wait, while the upload is still stuck
            // behind them, then the rest at once.
            std::vector<uint8_t> got, buf(8192);
            while (got.size() < size) {
              if (Clock::now() - ended < 3 * kWait / 2) co_await sleepFor(50ms);
              IoResult r = co_await far->read(buf);
              if (!r.ok()) {
                ADD_FAILURE() << "the server's read failed after " << got.size() << " bytes: " << r.err.text();
                break;
              }
              got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
            }
            EXPECT_EQ(got, upload);
            // The client's end follows the data, and the answer still reaches the client.
            IoResult r = co_await far->read(buf);
            EXPECT_TRUE(r.err.eof()) << r.err.text();
            co_await far->write(bytesOf("done"));
            (void)co_await far->close();
            Error aerr;
            auto answer = co_await readAll(app, &aerr);
            EXPECT_EQ(std::string(answer.begin(), answer.end()), "done");
            EXPECT_TRUE(aerr.eof()) << aerr.text();
            (void)co_await app->close();
            for (int i = 0; i < 400 && !relayDone; ++i) co_await sleepFor(5ms);
            EXPECT_TRUE(relayDone);
          } else {
            co_await sleepFor(kWait / 2);
            EXPECT_FALSE(relayDone) << "released before the wait was over";
            for (int i = 0; i < 1000 && !relayDone; ++i) co_await sleepFor(5ms);
            EXPECT_TRUE(relayDone) << "the pair is still held after its client ended";
            EXPECT_GE(Clock::now() - ended, kWait - 100ms);
            EXPECT_EQ(st.active.load(), 0);
            auto* relayTcp = dynamic_cast<TcpConn*>(relayClient.get());
            EXPECT_FALSE(relayTcp->socket().is_open()) << "the client's descriptor is still open";
            // The server learns that the upload was cut, not finished: what it took, then a reset.
            Error ferr;
            auto took = co_await readAll(far, &ferr);
            EXPECT_LT(took.size(), size);
            EXPECT_TRUE(ferr && !ferr.eof()) << ferr.text();
            if (c.kind == Kind::kStream) {
              EXPECT_TRUE(ferr.is(mux::kErrStreamReset)) << ferr.text();
              for (int i = 0; i < 400 && m.far->activeStreams() != 0; ++i) co_await sleepFor(5ms);
              EXPECT_EQ(m.far->activeStreams(), 0u);
            }
            // The client gets no clean end either: no answer came.
            uint8_t b[1];
            IoResult ra = co_await app->read(b);
            EXPECT_TRUE(ra.err && !ra.err.eof()) << ra.err.text();
          }
          if (m.near) m.near->close();
          if (m.far) m.far->close();
          co_return true;
        }(c),
        30s);
    EXPECT_TRUE(ok);
  }
}

// Between two TCP sockets the bytes move by splice(2), which cannot ask the kernel to spare the
// process SIGPIPE: writing into a socket whose peer has reset must end the copy as a failure of
// its destination, with what was taken counted, and the process must live on. Both ways the
// kernel reports it: the reset itself (ECONNRESET), and, once that was read, a dead pipe (EPIPE,
// which is when the signal comes).
TEST(RelayCopy, WritingIntoAResetTcpPeerIsASinkFailure) {
  for (bool resetSeen : {false, true}) {
    SCOPED_TRACE(resetSeen ? "the reset was already read" : "the reset is still pending");
    auto ok = run_task(
        [](bool resetSeen) -> Task<bool> {
          auto ex = co_await asio::this_coro::executor;
          auto src = co_await tcpPair();  // src.a writes into the copy's source src.b
          auto dst = co_await tcpPair();  // the copy writes into dst.a, whose peer dst.b resets
          (void)co_await dst.b->abort();
          co_await sleepFor(50ms);
          if (resetSeen) {
            uint8_t b[1];
            IoResult r = co_await dst.a->read(b);
            EXPECT_TRUE(r.err && !r.err.eof()) << r.err.text();
          }
          asio::co_spawn(
              ex,
              [](ConnPtr w) -> Task<void> {
                (void)co_await w->write(randomBytes(1 << 20, 11));  // fails once the source is closed
              }(src.a),
              asio::detached);
          traffic::Counter counter;
          traffic::CopyEnd end = co_await traffic::ioCopyCount(dst.a, src.b, counter);
          EXPECT_EQ(end, traffic::CopyEnd::kSinkFailed);
          EXPECT_GT(counter.load(), 0);
          (void)co_await src.b->close();
          (void)co_await dst.a->close();
          (void)co_await src.a->close();
          co_return true;
        }(resetSeen),
        30s);
    EXPECT_TRUE(ok);
  }
}

// Both kinds of upstream source: a TCP socket, and one that waits for input without a buffer.
TEST(RelayMemory, IdleRelaysHoldNoBuffer) {
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "upstream waits without a buffer" : "TCP upstream");
    auto ok = run_task([](bool ready) -> Task<bool> {
      auto ex = co_await asio::this_coro::executor;
      traffic::Stats st;
      // Warm the pool with one relay that moved data both ways, so buffers sit in the free list.
      {
        Rig r = co_await rig(ready);
        asio::co_spawn(ex, relayConnCount(r.u, r.c, st), asio::detached);
        auto up = randomBytes(200000, 4), down = randomBytes(300000, 5);
        co_await r.app->write(up);
        std::vector<uint8_t> got(up.size());
        EXPECT_FALSE(co_await readFull(*r.server, got));
        EXPECT_EQ(got, up);
        co_await r.server->write(down);
        got.resize(down.size());
        EXPECT_FALSE(co_await readFull(*r.app, got));
        EXPECT_EQ(got, down);
        (void)co_await r.app->close();
        (void)co_await r.server->close();
        while (st.active.load() != 0) co_await sleepFor(5ms);
      }
      // A TCP pair moves its bytes through pipes, the other kind through pooled buffers. With no
      // relay left, no pipe is kept: a program at rest holds no descriptor for them.
      std::size_t idleBefore = traffic::relayPoolIdleBuffers();
      if (ready) { EXPECT_GT(idleBefore, 0u); }
      EXPECT_EQ(traffic::relayPoolIdlePipes(), 0u);
      EXPECT_EQ(traffic::relayPipesInUse(), 0u);

      // Twenty idle relays after a small exchange each: no buffer leaves the pool while they wait.
      std::vector<Rig> rigs;
      for (int i = 0; i < 20; ++i) {
        Rig r = co_await rig(ready);
        asio::co_spawn(ex, relayConnCount(r.u, r.c, st), asio::detached);
        co_await r.app->write(bytesOf("ping"));
        uint8_t buf[4];
        EXPECT_FALSE(co_await readFull(*r.server, buf));
        co_await r.server->write(bytesOf("pong"));
        EXPECT_FALSE(co_await readFull(*r.app, buf));
        rigs.push_back(r);
      }
      co_await sleepFor(20ms);
      EXPECT_EQ(st.active.load(), 20);
      EXPECT_EQ(traffic::relayPoolIdleBuffers(), idleBefore);
      EXPECT_EQ(traffic::relayPipesInUse(), 0u);
      // The pipes of the exchanges went back to the pool, for the relays still running.
      if (!ready) { EXPECT_GT(traffic::relayPoolIdlePipes(), 0u); }
      for (auto& r : rigs) {
        (void)co_await r.app->close();
        (void)co_await r.server->close();
      }
      while (st.active.load() != 0) co_await sleepFor(5ms);
      EXPECT_EQ(traffic::relayPoolIdlePipes(), 0u);
      EXPECT_EQ(traffic::relayPipesInUse(), 0u);
      co_return true;
    }(ready));
    EXPECT_TRUE(ok);
  }
}
