// The client against a small VMess server of the test's own on loopback: both header modes, every
// body protection, chunking, the final chunk, and every error a broken server can cause.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <random>

#include "fake_server.h"
#include "lib/base/runtime.h"
#include "lib/vmess/vmess.h"
#include "tests/support/support.h"

using namespace vmess_test;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using varkel::testing::run_task;

namespace {

Key16 test_uuid() { return *parseUUID(kTestUUID); }

vmess::Client make_client(const std::string& server, int64_t alter_id, const std::string& security) {
  vmess::Client c;
  c.server = server;
  c.uuid = kTestUUID;
  c.alterID = alter_id;
  c.security = security;
  return c;
}

Bytes make_data(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Writes a chunk stream to the client: each payload sealed under the response keys.
Task<Error> send_chunks(Conn& c, ChunkSealer& sealer, ByteSpan data) {
  uint8_t buf[kMaxChunkWire];
  for (std::size_t off = 0; off < data.size(); off += kMaxChunkPayload) {
    std::size_t k = std::min(kMaxChunkPayload, data.size() - off);
    std::size_t n = sealer.seal(data.subspan(off, k), buf);
    IoResult r = co_await c.write(ByteSpan(buf, n));
    if (!r.ok()) co_return r.err;
  }
  co_return Error();
}

// Reads until the connection reports an error; returns the bytes and the error.
Task<std::pair<Bytes, Error>> read_to_end(Conn& c, std::size_t bufsize) {
  Bytes got;
  Bytes buf(bufsize);
  for (;;) {
    IoResult r = co_await c.read(buf);
    if (!r.ok()) co_return std::make_pair(std::move(got), r.err);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
  }
}

// The echo server: checks the request, waits for the first data before it answers (the client must
// not wait for the response header), echoes every chunk and answers the final chunk with its own.
struct EchoResult {
  Request req;
  Error req_err;
  bool saw_final_chunk = false;
  std::size_t echoed = 0;
};

FakeServer::Scenario echo_scenario(bool aead, std::shared_ptr<EchoResult> res) {
  return [aead, res](std::shared_ptr<TcpConn> c) -> Task<void> {
    auto req = co_await read_request(*c, test_uuid(), aead);
    if (!req.ok()) {
      res->req_err = req.error();
      co_return;
    }
    res->req = *req;
    const SessionKeys& k = req->keys;
    Decoder in(k.sec, k.reqKey, k.reqIV);
    ChunkSealer out(k.sec, k.respKey, k.respIV);
    bool answered = false;
    Bytes buf(50000);
    for (;;) {
      auto d = in.decode(buf);
      if (d.n > 0) {
        if (!answered) {
          answered = true;
          Bytes h = response_header(k, k.respV, 0);
          co_await c->write(h);
        }
        if (co_await send_chunks(*c, out, ByteSpan(buf).first(d.n))) co_return;
        res->echoed += d.n;
        continue;
      }
      if (d.err) {
        res->saw_final_chunk = d.err.eof();
        if (!answered) co_await c->write(response_header(k, k.respV, 0));
        uint8_t fin[2 + kTagSize];
        co_await c->write(ByteSpan(fin, out.seal({}, fin)));
        co_await c->close();
        co_return;
      }
      IoResult r = co_await c->read(in.space());
      if (!r.ok()) co_return;
      in.commit(r.n);
    }
  };
}

}  // namespace

TEST(VmessConn, EchoInBothHeaderModesWithEverySecurity) {
  struct Case {
    int64_t alter_id;
    const char* security;
    uint8_t sec;
  };
  const Case cases[] = {
      {0, "aes-128-gcm", 3}, {0, "chacha20-poly1305", 4},
      {0, "none", 5},        {0, "", 4},
      {4, "aes-128-gcm", 3}, {4, "auto", 4},
      {4, "zero", 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string("alter id ") + std::to_string(tc.alter_id) + ", security \"" + tc.security + "\"");
    auto res = std::make_shared<EchoResult>();
    Bytes data = make_data(300000, unsigned(tc.sec + tc.alter_id));
    auto [got, end, close_err] = run_task([&]() -> Task<std::tuple<Bytes, Error, Error>> {
      auto ex = co_await asio::this_coro::executor;
      FakeServer srv(ex, echo_scenario(tc.alter_id == 0, res));
      auto conn = co_await make_client(srv.addr(), tc.alter_id, tc.security).Dial("example.org:8080", 5s);
      if (!conn.ok()) co_return std::make_tuple(Bytes{}, conn.error(), Error());
      ConnPtr c = *conn;
      // One writer and one reader at the same time; the reader's small buffer splits chunks.
      Bytes got;
      auto reader = [&]() -> Task<void> {
        Bytes buf(1000);
        while (got.size() < data.size()) {
          IoResult r = co_await c->read(buf);
          if (!r.ok()) co_return;
          got.insert(got.end(), buf.begin(), buf.begin() + r.n);
        }
      };
      auto writer = [&]() -> Task<void> {
        for (std::size_t off = 0; off < data.size(); off += 70001) {
          co_await c->write(ByteSpan(data).subspan(off, std::min<std::size_t>(70001, data.size() - off)));
        }
      };
      co_await (reader() && writer());
      Error close_err = co_await c->close();
      auto [rest, end] = co_await read_to_end(*c, 100);  // after close: the connection is closed
      co_await sleepFor(50ms);
      co_return std::make_tuple(std::move(got), end, close_err);
    }());
    ASSERT_TRUE(res->req_err.ok()) << res->req_err.text();
    EXPECT_EQ(res->req.options, 5);
    EXPECT_EQ(res->req.command, 1);
    EXPECT_EQ(res->req.keys.sec, tc.sec);
    EXPECT_EQ(res->req.target.atyp, 2);
    EXPECT_EQ(res->req.target.port, 8080);
    EXPECT_TRUE(got == data) << "echo differs (" << got.size() << " of " << data.size() << " bytes)";
    EXPECT_TRUE(close_err.ok()) << close_err.text();
    EXPECT_TRUE(end.closed()) << end.text();
    EXPECT_TRUE(res->saw_final_chunk);
  }
}

TEST(VmessConn, TransportEndWithoutTheFinalChunkIsACut) {
  // The server's connection ends at a chunk boundary but without the final chunk (the node died):
  // the data arrives, and the end is reported as a cut, not as a finished stream.
  Bytes data = make_data(20000, 6);
  auto [got, end] = run_task([&]() -> Task<std::pair<Bytes, Error>> {
    auto ex = co_await asio::this_coro::executor;
    FakeServer srv(ex, [&](std::shared_ptr<TcpConn> c) -> Task<void> {
      auto req = co_await read_request(*c, test_uuid(), true);
      if (!req.ok()) co_return;
      const SessionKeys& k = req->keys;
      ChunkSealer out(k.sec, k.respKey, k.respIV);
      co_await c->write(response_header(k, k.respV, 0));
      co_await send_chunks(*c, out, data);
      co_await c->close();
    });
    auto conn = co_await make_client(srv.addr(), 0, "aes-128-gcm").Dial("192.0.2.1:80", 5s);
    if (!conn.ok()) co_return std::make_pair(Bytes{}, conn.error());
    auto r = co_await read_to_end(**conn, 65536);
    co_await (*conn)->close();
    co_return r;
  }());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(end.is(kUnexpectedEOF)) << end.text();
}

TEST(VmessConn, ServerFinalChunkIsEndOfStream) {
  for (const char* security : {"aes-128-gcm", "none"}) {
    SCOPED_TRACE(security);
    Bytes data = make_data(20000, 5);
    auto [got, end] = run_task([&]() -> Task<std::pair<Bytes, Error>> {
      auto ex = co_await asio::this_coro::executor;
      FakeServer srv(ex, [&](std::shared_ptr<TcpConn> c) -> Task<void> {
        auto req = co_await read_request(*c, test_uuid(), true);
        if (!req.ok()) co_return;
        const SessionKeys& k = req->keys;
        ChunkSealer out(k.sec, k.respKey, k.respIV);
        co_await c->write(response_header(k, k.respV, 0));
        co_await send_chunks(*c, out, data);
        uint8_t fin[2 + kTagSize];
        co_await c->write(ByteSpan(fin, out.seal({}, fin)));
        co_await read_to_end(*c, 4096);  // the connection stays open: only the final chunk ends it
      });
      auto conn = co_await make_client(srv.addr(), 0, security).Dial("192.0.2.1:80", 5s);
      if (!conn.ok()) co_return std::make_pair(Bytes{}, conn.error());
      auto r = co_await read_to_end(**conn, 65536);
      uint8_t one[1];
      auto again = co_await (*conn)->read(one);
      co_await (*conn)->close();
      if (!again.err.eof()) co_return std::make_pair(Bytes{}, Error("second read: " + again.err.text()));
      co_return r;
    }());
    EXPECT_TRUE(end.eof()) << end.text();
    EXPECT_TRUE(got == data);
  }
}

// A write of 20000 bytes goes out as chunks of 8192, 8192 and 3616; an empty write sends nothing;
// close twice sends the final chunk once. The server parses the raw stream itself.
TEST(VmessConn, ChunkingEmptyWriteAndSingleFinalChunk) {
  struct Seen {
    std::vector<std::size_t> payloads;
    bool final_chunk = false;
    Error after_final;
    bool content_ok = true;
  };
  auto seen = std::make_shared<Seen>();
  Bytes data = make_data(20000, 9);
  auto write_n = run_task([&]() -> Task<std::pair<std::size_t, std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    FakeServer srv(ex, [&, seen](std::shared_ptr<TcpConn> c) -> Task<void> {
      auto req = co_await read_request(*c, test_uuid(), true);
      if (!req.ok()) co_return;
      const SessionKeys& k = req->keys;
      Shake128 mask(k.reqIV);
      std::array<uint8_t, 12> nonce{};
      std::memcpy(nonce.data() + 2, k.reqIV.data() + 2, 10);
      Aead gcm(Aead::Kind::kAes128Gcm, k.reqKey);
      std::size_t off = 0;
      for (uint16_t count = 0;; count++) {
        uint8_t len[2];
        if (co_await readFull(*c, len)) co_return;
        std::size_t l = getBe16(len) ^ mask.next();
        Bytes body(l);
        if (co_await readFull(*c, body)) co_return;
        if (l == 16) {
          seen->final_chunk = true;
          break;
        }
        seen->payloads.push_back(l - 16);
        putBe16(nonce.data(), count);
        Bytes plain(l - 16);
        if (!gcm.open(nonce.data(), body, plain.data()) || off + plain.size() > data.size() ||
            !std::equal(plain.begin(), plain.end(), data.begin() + long(off))) {
          seen->content_ok = false;
        }
        off += plain.size();
      }
      uint8_t one[1];
      auto r = co_await c->read(one);
      seen->after_final = r.err;
    });
    auto conn = co_await make_client(srv.addr(), 0, "aes-128-gcm").Dial("[2001:db8::1]:443", 5s);
    if (!conn.ok()) co_return std::make_pair(std::size_t(1), std::size_t(1));
    IoResult w = co_await (*conn)->write(data);
    ByteSpan nothing;
    IoResult z = co_await (*conn)->write(nothing);
    co_await (*conn)->close();
    co_await (*conn)->close();
    co_await sleepFor(100ms);
    co_return std::make_pair(w.n, z.n + (z.err ? 1000 : 0));
  }());
  EXPECT_EQ(write_n.first, 20000u);
  EXPECT_EQ(write_n.second, 0u);
  EXPECT_EQ(seen->payloads, (std::vector<std::size_t>{8192, 8192, 3616}));
  EXPECT_TRUE(seen->content_ok);
  EXPECT_TRUE(seen->final_chunk);
  EXPECT_TRUE(seen->after_final.eof()) << "after the final chunk: " << seen->after_final.text();
}

// Every error a broken or hostile server can cause, as the first read reports it.
TEST(VmessConn, BrokenServerErrors) {
  using Build = std::function<Bytes(const SessionKeys&)>;
  auto chunk_len = [](const SessionKeys& k, uint16_t len) {
    Shake128 mask(k.respIV);
    Bytes b(2);
    putBe16(b.data(), uint16_t(len ^ mask.next()));
    return b;
  };
  auto with_header = [](const SessionKeys& k, Bytes rest) {
    Bytes b = response_header(k, k.respV, 0);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  struct Case {
    std::string name;
    int64_t alter_id;
    const char* security;
    Build build;
    std::string want;
  };
  std::vector<Case> cases = {
      {"wrong auth byte (AEAD)", 0, "aes-128-gcm",
       [](const SessionKeys& k) { return response_header(k, uint8_t(k.respV ^ 1), 0); },
       "vmess: unexpected response header"},
      {"wrong auth byte (legacy)", 1, "aes-128-gcm",
       [](const SessionKeys& k) { return response_header(k, uint8_t(k.respV + 1), 0); },
       "vmess: unexpected response header"},
      {"dynamic port (AEAD)", 0, "none", [](const SessionKeys& k) { return response_header(k, k.respV, 1); },
       "vmess: dynamic port not supported"},
      {"dynamic port (legacy)", 2, "none", [](const SessionKeys& k) { return response_header(k, k.respV, 1); },
       "vmess: dynamic port not supported"},
      {"short header", 0, "aes-128-gcm",
       [](const SessionKeys& k) {
         uint8_t three[3] = {k.respV, 0, 0};
         return aead_response_header(k, ByteSpan(three, 3));
       },
       "vmess: short response header"},
      {"unopenable header length", 0, "aes-128-gcm", [](const SessionKeys&) { return make_data(18, 1); },
       "vmess: read response header: cipher: message authentication failed"},
      {"tampered header body", 0, "aes-128-gcm",
       [](const SessionKeys& k) {
         Bytes b = response_header(k, k.respV, 0);
         b[20] ^= 0x40;
         return b;
       },
       "vmess: read response header: cipher: message authentication failed"},
      {"header cut short", 0, "aes-128-gcm",
       [](const SessionKeys& k) {
         Bytes b = response_header(k, k.respV, 0);
         b.resize(25);
         return b;
       },
       "unexpected EOF"},
      {"chunk fails authentication", 0, "chacha20-poly1305",
       [&](const SessionKeys& k) {
         Bytes b = chunk_len(k, 16 + 5);
         Bytes junk = make_data(21, 3);
         b.insert(b.end(), junk.begin(), junk.end());
         return with_header(k, b);
       },
       "vmess: chunk decrypt: cipher: message authentication failed"},
      {"oversized sealed chunk", 0, "aes-128-gcm",
       [&](const SessionKeys& k) { return with_header(k, chunk_len(k, 8209)); }, "vmess: oversized chunk 8209"},
      {"oversized plain chunk", 0, "none", [&](const SessionKeys& k) { return with_header(k, chunk_len(k, 8193)); },
       "vmess: oversized chunk 8193"},
      {"largest length", 3, "chacha20", [&](const SessionKeys& k) { return with_header(k, chunk_len(k, 65535)); },
       "vmess: oversized chunk 65535"},
      {"chunk cut short", 0, "aes-128-gcm",
       [&](const SessionKeys& k) {
         Bytes b = chunk_len(k, 100);
         b.resize(50);
         return with_header(k, b);
       },
       "unexpected EOF"},
      {"closed after the header", 0, "aes-128-gcm", [&](const SessionKeys& k) { return with_header(k, {}); },
       "unexpected EOF"},  // no final chunk: a cut, not an end
  };
  for (uint16_t len = 0; len < 16; len++) {
    cases.push_back({"sealed chunk of " + std::to_string(len), 0, len % 2 ? "aes-128-gcm" : "chacha20",
                     [=](const SessionKeys& k) { return with_header(k, chunk_len(k, len)); },
                     "vmess: bad chunk size " + std::to_string(len)});
  }

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [first, second] = run_task([&]() -> Task<std::pair<Error, Error>> {
      auto ex = co_await asio::this_coro::executor;
      FakeServer srv(ex, [&](std::shared_ptr<TcpConn> c) -> Task<void> {
        auto req = co_await read_request(*c, test_uuid(), tc.alter_id == 0);
        if (!req.ok()) co_return;
        co_await c->write(tc.build(req->keys));
        co_await c->closeWrite();
        co_await read_to_end(*c, 4096);
      });
      auto conn = co_await make_client(srv.addr(), tc.alter_id, tc.security).Dial("127.0.0.1:9", 5s);
      if (!conn.ok()) co_return std::make_pair(conn.error(), Error());
      uint8_t buf[100];
      IoResult a = co_await (*conn)->read(buf);
      IoResult b = co_await (*conn)->read(buf);
      co_await (*conn)->close();
      co_await sleepFor(10ms);
      co_return std::make_pair(a.err, b.err);
    }());
    EXPECT_EQ(first.text(), tc.want);
    // The stream's own errors stay: a later read does not read past them.
    if (tc.want.rfind("vmess:", 0) == 0) { EXPECT_EQ(second.text(), tc.want); }
  }
}

TEST(VmessConn, DialErrorTexts) {
  uint16_t closed_port = varkel::testing::free_port();
  struct Case {
    std::string server, uuid, security, target;
    std::string want;
  };
  const std::string srv = "127.0.0.1:" + std::to_string(closed_port);
  const Case cases[] = {
      {srv, kTestUUID, "aes-256-cfb", "a.example:80", "vmess: unknown security \"aes-256-cfb\""},
      {srv, kTestUUID, "", "a.example", "vmess: bad target \"a.example\": address a.example: missing port in address"},
      {srv, kTestUUID, "", "a.example:99999",
       "vmess: bad target \"a.example:99999\": strconv.ParseUint: parsing \"99999\": value out of range"},
      {srv, kTestUUID, "", std::string(256, 'n') + ":80",
       "vmess: bad target \"" + std::string(256, 'n') + ":80\": vmess: host too long"},
      {srv, "not-a-uuid", "", "a.example:80",
       "vmess: invalid uuid \"not-a-uuid\": encoding/hex: invalid byte: U+006E 'n'"},
      {srv, "b831381d6324", "", "a.example:80", "vmess: invalid uuid length 6"},
      {srv, kTestUUID, "", "a.example:80",
       "vmess: dial server " + srv + ": dial tcp " + srv + ": connect: connection refused"},
      {"nohost", kTestUUID, "", "a.example:80",
       "vmess: dial server nohost: dial tcp: address nohost: missing port in address"},
  };
  for (const auto& tc : cases) {
    auto err = run_task([&]() -> Task<Error> {
      vmess::Client c;
      c.server = tc.server;
      c.uuid = tc.uuid;
      c.security = tc.security;
      auto r = co_await c.Dial(tc.target, 5s);
      co_return r.error();
    }());
    EXPECT_EQ(err.text(), tc.want);
  }
}

TEST(VmessConn, LocalBindAndDeadlinesPassThrough) {
  auto [local, remote_seen, timed_out] = run_task([]() -> Task<std::tuple<std::string, std::string, bool>> {
    auto remote = std::make_shared<std::string>();
    auto ex = co_await asio::this_coro::executor;
    FakeServer srv(ex, [remote](std::shared_ptr<TcpConn> c) -> Task<void> {
      *remote = c->remoteAddr();
      co_await read_to_end(*c, 4096);
    });
    auto cl = make_client(srv.addr(), 0, "");
    cl.localIP = "127.0.0.2";
    auto conn = co_await cl.Dial("127.0.0.1:80", 5s);
    if (!conn.ok()) co_return std::make_tuple(conn.error().text(), std::string(), false);
    (*conn)->setReadDeadline(Clock::now() + 50ms);
    uint8_t buf[10];
    IoResult r = co_await (*conn)->read(buf);
    std::string local = (*conn)->localAddr();
    co_await (*conn)->close();
    co_await sleepFor(20ms);
    co_return std::make_tuple(local, *remote, r.err.timeout());
  }());
  EXPECT_EQ(local.rfind("127.0.0.2:", 0), 0u) << local;
  EXPECT_EQ(remote_seen, local);
  EXPECT_TRUE(timed_out);
}

// A server that stops reading must not make close hang on the final chunk.
TEST(VmessConn, CloseDoesNotWaitForAPeerThatStoppedReading) {
  auto finished = run_task(
      []() -> Task<bool> {
        auto hold = std::make_shared<bool>(true);
        auto ex = co_await asio::this_coro::executor;
        FakeServer srv(ex, [hold](std::shared_ptr<TcpConn> c) -> Task<void> {
          while (*hold) co_await sleepFor(20ms);  // never reads
        });
        auto conn = co_await make_client(srv.addr(), 0, "none").Dial("127.0.0.1:80", 5s);
        if (!conn.ok()) co_return false;
        Bytes big(64 << 20);
        (*conn)->setWriteDeadline(Clock::now() + 300ms);
        IoResult w = co_await (*conn)->write(big);
        co_await (*conn)->close();
        *hold = false;
        co_await sleepFor(50ms);
        co_return w.err.timeout() && w.n < big.size();
      }(),
      std::chrono::seconds(30));
  EXPECT_TRUE(finished);
}

// A read with nothing to read holds no pooled buffer while it waits; a deadline set while it waits
// ends it with a time-out, and close ends the next waiting read.
TEST(VmessConn, WaitingReadHoldsNoBufferAndFollowsDeadlineAndClose) {
  struct Seen {
    bool echoed = false;
    std::size_t idle_before = 0, idle_waiting = 0;
    Error timed_out, closed;
  };
  auto seen = run_task([]() -> Task<Seen> {
    Seen s;
    auto ex = co_await asio::this_coro::executor;
    FakeServer srv(ex, echo_scenario(true, std::make_shared<EchoResult>()));
    auto conn = co_await make_client(srv.addr(), 0, "chacha20-poly1305").Dial("example.org:80", 5s);
    if (!conn.ok()) co_return s;
    ConnPtr c = *conn;
    co_await c->write(asBytes("ping"));
    uint8_t back[4];
    s.echoed = !(co_await readFull(*c, back));
    s.idle_before = pooledBlocksIdle();

    auto pending = [](ConnPtr c, Error* out) -> Task<void> {
      uint8_t buf[64];
      *out = (co_await c->read(buf)).err;
    };
    asio::co_spawn(ex, pending(c, &s.timed_out), asio::detached);
    co_await sleepFor(30ms);
    s.idle_waiting = pooledBlocksIdle();
    c->setReadDeadline(Clock::now() + 20ms);
    co_await sleepFor(100ms);

    c->setReadDeadline(kNoDeadline);
    asio::co_spawn(ex, pending(c, &s.closed), asio::detached);
    co_await sleepFor(30ms);
    co_await c->close();
    co_await sleepFor(30ms);
    co_return s;
  }());
  EXPECT_TRUE(seen.echoed);
  EXPECT_GT(seen.idle_before, 0u);
  EXPECT_EQ(seen.idle_waiting, seen.idle_before);
  EXPECT_TRUE(seen.timed_out.timeout()) << seen.timed_out.text();
  EXPECT_TRUE(seen.closed.closed()) << seen.closed.text();
}
