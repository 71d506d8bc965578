// The client against a real VMess server: v2ray on loopback with a "freedom" outbound to a target
// server of the test's own. Every header mode and body protection carries byte-exact data both
// ways, to IPv4, IPv6 and name targets, in bulk, and ends cleanly on close.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include <random>

#include "lib/base/bytes.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"
#include "lib/vmess/vmess.h"
#include "tests/support/support.h"
#include "tests/support/v2ray.h"

using namespace varkel;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using varkel::testing::run_task;

namespace {

const char* kUUID = "6a3c1d7e-52b4-4f0e-9d61-0c2e8f7ab913";
// The server configuration maps this name to loopback, so the name target needs no outside DNS.
const char* kTestName = "varkel-test.example";

// A deterministic byte stream, so both ends can produce and check tens of MiB without storing them.
class Stream {
 public:
  explicit Stream(uint64_t seed) : rng_(seed) {}
  // Bytes come from each 64-bit word lowest first, and the unused part of a word is kept for the
  // next call. Filling 3 bytes and then 5 gives the same 8 bytes as one call for 8, so the two
  // ends may use different buffer sizes.
  void fill(MutableByteSpan out) {
    for (auto& b : out) {
      if (left_ == 0) {
        word_ = rng_();
        left_ = 8;
      }
      b = uint8_t(word_);
      word_ >>= 8;
      left_--;
    }
  }

 private:
  std::mt19937_64 rng_;
  uint64_t word_ = 0;
  int left_ = 0;
};

class Sha256 {
 public:
  Sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c_); }
  void add(ByteSpan b) { EVP_DigestUpdate(c_, b.data(), b.size()); }
  // Finalizes the context, so call it once, after the last add.
  std::string hex() {
    uint8_t out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(c_, out, &n);
    return hexEncode(ByteSpan(out, n));
  }

 private:
  EVP_MD_CTX* c_;
};

// What the target saw of one upload: bytes, digest, and how the stream ended after them.
struct UploadRecord {
  // Goes on counting after the digest is sent, so surplus bytes show up as a wrong total.
  std::size_t bytes = 0;
  std::string digest;
  Error end;
  // Set after end is filled in, so a poller that sees it true can read the whole record.
  bool finished = false;
};

// The target behind v2ray. The first byte picks the behaviour:
//   'E'              echo until end of stream, then close
//   'S' n:u64 s:u64  send n bytes of Stream(s), then close
//   'R' n:u64        read n bytes, answer their SHA-256 (32 bytes), then read to the end and record it
class Target {
 public:
  // Port 0 lets the system choose; port4 and port6 report what it chose.
  explicit Target(asio::any_io_executor ex)
      : v4_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        v6_(ex, tcp::endpoint(asio::ip::make_address("::1"), 0)),
        uploads_(std::make_shared<std::vector<std::shared_ptr<UploadRecord>>>()) {
    spawn(v4_);
    spawn(v6_);
  }
  ~Target() {
    boost::system::error_code ec;
    v4_.close(ec);
    v6_.close(ec);
  }
  uint16_t port4() const { return v4_.local_endpoint().port(); }
  uint16_t port6() const { return v6_.local_endpoint().port(); }
  // Null until an 'R' connection has arrived. The record is listed before its upload is read, so
  // it may still be unfinished.
  std::shared_ptr<UploadRecord> last_upload() const { return uploads_->empty() ? nullptr : uploads_->back(); }

 private:
  using Uploads = std::shared_ptr<std::vector<std::shared_ptr<UploadRecord>>>;

  void spawn(tcp::acceptor& acc) { asio::co_spawn(acc.get_executor(), accept_loop(acc, uploads_), asio::detached); }

  // Each connection gets its own coroutine, so a slow one does not hold up the next accept. The
  // loop ends on the first accept error, which closing the acceptor in the destructor brings
  // about. The upload list is passed as a shared pointer, so a serve still running can write to
  // its record after the Target is gone.
  static Task<void> accept_loop(tcp::acceptor& acc, Uploads uploads) {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acc.get_executor(), serve(std::make_shared<TcpConn>(std::move(sock)), uploads), asio::detached);
    }
  }

  static Task<void> serve(std::shared_ptr<TcpConn> c, Uploads uploads) {
    uint8_t mode;
    if (co_await readFull(*c, MutableByteSpan(&mode, 1))) co_return;
    Bytes buf(256 * 1024);
    if (mode == 'E') {
      for (;;) {
        // A read may return any part of the data; exactly that part goes back. The mode byte was
        // consumed above and is not echoed.
        IoResult r = co_await c->read(buf);
        if (!r.ok()) break;
        if (!(co_await c->write(ByteSpan(buf).first(r.n))).ok()) break;
      }
    } else if (mode == 'S') {
      uint8_t hdr[16];
      if (co_await readFull(*c, hdr)) co_return;
      uint64_t n = getBe64(hdr);
      Stream s(getBe64(hdr + 8));
      while (n > 0) {
        // The last round takes what is left: 32 MiB goes out as 128 full buffers of 256 KiB.
        std::size_t k = std::min<uint64_t>(n, buf.size());
        s.fill(MutableByteSpan(buf).first(k));
        if (!(co_await c->write(ByteSpan(buf).first(k))).ok()) break;
        n -= k;
      }
    } else if (mode == 'R') {
      auto rec = std::make_shared<UploadRecord>();
      uploads->push_back(rec);
      uint8_t hdr[8];
      if (co_await readFull(*c, hdr)) co_return;
      uint64_t n = getBe64(hdr);
      Sha256 h;
      while (rec->bytes < n) {
        // The read is capped at what is still missing, so the digest covers exactly n bytes and
        // anything beyond them is left to the loop after the answer.
        IoResult r = co_await c->read(MutableByteSpan(buf).first(std::min<uint64_t>(buf.size(), n - rec->bytes)));
        if (!r.ok()) {
          // The stream ended early: the record gets the reason and the short count, the digest
          // stays empty and no answer is sent.
          rec->end = r.err;
          rec->finished = true;
          co_return;
        }
        h.add(ByteSpan(buf).first(r.n));
        rec->bytes += r.n;
      }
      rec->digest = h.hex();
      // Back from hex to the 32 raw bytes the client reads.
      auto dig = hexDecode(rec->digest);
      co_await c->write(*dig);
      // Whatever follows is counted too: a clean close shows as end of stream right here.
      for (;;) {
        IoResult r = co_await c->read(buf);
        if (!r.ok()) {
          rec->end = r.err;
          break;
        }
        rec->bytes += r.n;
      }
      rec->finished = true;
    }
    co_await c->close();
  }

  tcp::acceptor v4_, v6_;
  Uploads uploads_;
};

// Alter id 0 selects the AEAD header, any other value the legacy one.
struct Mode {
  int alter_id;
  const char* security;
};

// GoogleTest accepts only letters, digits and underscores in parameter names, so {0,
// "aes-128-gcm"} becomes "aead_aes_128_gcm". The cast matters because isalnum is undefined for
// negative char values.
std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
  std::string s = std::string(info.param.alter_id == 0 ? "aead_" : "legacy_") + info.param.security;
  for (auto& c : s) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

// One v2ray process serves the whole suite, with one port for AEAD users and one for legacy users;
// the parameter decides which port client() dials.
class V2RayInterop : public ::testing::TestWithParam<Mode> {
 protected:
  static void SetUpTestSuite() {
    // Leaves server_ null, which makes SetUp skip each test instead of failing it.
    if (!varkel::testing::v2ray_available()) return;
    aead_port_ = varkel::testing::free_port();
    legacy_port_ = varkel::testing::free_port();
    varkel::testing::V2RayUser aead_user, legacy_user;
    aead_user.id = kUUID;
    legacy_user.id = kUUID;
    legacy_user.alter_id = 4;
    auto cfg = varkel::testing::v2ray_vmess_server_config({{aead_port_, {aead_user}}, {legacy_port_, {legacy_user}}},
                                                          {{kTestName, "127.0.0.1"}});
    // Ownership moves to the static pointer; TearDownTestSuite deletes it.
    server_ = varkel::testing::V2Ray::start(cfg, {aead_port_, legacy_port_}).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "v2ray is not installed";
  }
  void TearDown() override {
    if (HasFailure() && server_ != nullptr) std::cerr << "v2ray output:\n" << server_->output() << "\n";
  }

  vmess::Client client() const {
    vmess::Client c;
    c.server = "127.0.0.1:" + std::to_string(GetParam().alter_id == 0 ? aead_port_ : legacy_port_);
    c.uuid = kUUID;
    c.alterID = GetParam().alter_id;
    c.security = GetParam().security;
    return c;
  }

  static inline varkel::testing::V2Ray* server_ = nullptr;
  static inline uint16_t aead_port_ = 0, legacy_port_ = 0;
};

// Echoes random data through v2ray to an IPv4, an IPv6 and a name target; returns a failure text.
TEST_P(V2RayInterop, RoundTripToEveryTargetForm) {
  vmess::Client cl = client();
  // The coroutine reads cl from the lambda object, not from its own frame. That temporary lives to
  // the end of this full expression, and run_task returns only when the coroutine has its result.
  auto failures = run_task([cl]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    Target target(ex);
    std::string failures;
    const std::string targets[] = {
        "127.0.0.1:" + std::to_string(target.port4()),
        "[::1]:" + std::to_string(target.port6()),
        std::string(kTestName) + ":" + std::to_string(target.port4()),
    };
    unsigned seed = 1;
    for (const auto& t : targets) {
      auto conn = co_await cl.Dial(t, 5s);
      if (!conn.ok()) {
        failures += t + ": dial: " + conn.error().text() + "\n";
        continue;
      }
      ConnPtr c = *conn;
      Bytes data(300000);
      // A new seed for each target, so bytes from an earlier round cannot pass for this one's.
      std::mt19937 rng(seed++);
      for (auto& b : data) b = uint8_t(rng());
      Bytes got;
      Error read_err;
      // writer and reader are named variables because their coroutines reach the captures through
      // the lambda objects, which must exist until both have finished.
      auto writer = [&]() -> Task<void> {
        uint8_t mode = 'E';
        co_await c->write(ByteSpan(&mode, 1));
        // 300000 bytes make 29 writes of 10007 and a last one of 9797. The reader's 3000-byte
        // buffer does not line up with these, so chunk borders fall at changing places in both
        // directions.
        for (std::size_t off = 0; off < data.size(); off += 10007) {
          co_await c->write(ByteSpan(data).subspan(off, std::min<std::size_t>(10007, data.size() - off)));
        }
      };
      auto reader = [&]() -> Task<void> {
        Bytes buf(3000);
        // Stops by count, since the target keeps echoing and sends no end of stream before the
        // close below.
        while (got.size() < data.size()) {
          IoResult r = co_await c->read(buf);
          if (!r.ok()) {
            read_err = r.err;
            co_return;
          }
          got.insert(got.end(), buf.begin(), buf.begin() + r.n);
        }
      };
      // Both directions have to run together. If everything were written first, the unread echo
      // could fill the buffers on the way back, the target would stop reading and the writer would
      // wait forever.
      co_await (writer() && reader());
      co_await c->close();
      if (got != data)
        failures += t + ": echo differs after " + std::to_string(got.size()) + " bytes: " + read_err.text() + "\n";
    }
    co_return failures;
  }());
  EXPECT_EQ(failures, "");
}

// 32 MiB up: the target's digest comes back, and close ends the target's stream cleanly right
// after the data (the final chunk makes v2ray half-close toward the target).
TEST_P(V2RayInterop, LargeUploadAndCleanEndOnClose) {
  constexpr uint64_t kSize = 32ull << 20;
  vmess::Client cl = client();
  auto [answer, want, rec] = run_task([cl]() -> Task<std::tuple<std::string, std::string, UploadRecord>> {
    auto ex = co_await asio::this_coro::executor;
    Target target(ex);
    auto conn = co_await cl.Dial("127.0.0.1:" + std::to_string(target.port4()), 5s);
    // On failure the error text stands in for the answer while the wanted digest stays empty, so
    // the comparison fails and prints the cause.
    if (!conn.ok()) co_return std::make_tuple("dial: " + conn.error().text(), std::string(), UploadRecord());
    ConnPtr c = *conn;
    // The mode byte, then the 8-byte count at offset 1.
    uint8_t hdr[9] = {'R'};
    putBe64(hdr + 1, kSize);
    co_await c->write(hdr);
    Stream s(42);
    Sha256 h;
    Bytes buf(100000);
    // 33554432 bytes go out as 335 writes of 100000 and one of 54432, hashed on the way so that
    // nothing large is kept.
    for (uint64_t left = kSize; left > 0;) {
      std::size_t k = std::min<uint64_t>(left, buf.size());
      s.fill(MutableByteSpan(buf).first(k));
      h.add(ByteSpan(buf).first(k));
      IoResult w = co_await c->write(ByteSpan(buf).first(k));
      if (!w.ok()) co_return std::make_tuple("write: " + w.err.text(), std::string(), UploadRecord());
      left -= k;
    }
    uint8_t dig[32];
    // The target answers after counting kSize bytes, so this arrives while the upload direction is
    // still open. The close has to come later, or the digest could be lost.
    Error e = co_await readFull(*c, dig);
    std::string answer = e ? "read digest: " + e.text() : hexEncode(dig);
    co_await c->close();
    // The target sees the end of its stream once v2ray has read the final chunk.
    for (int i = 0; i < 500 && !(target.last_upload() && target.last_upload()->finished); i++) {
      // At most 500 rounds of 10 ms, about 5 seconds; after that the record is taken as it is and
      // the finished check fails.
      co_await sleepFor(10ms);
    }
    // The record is copied out, because the checks run after the coroutine and its Target are
    // gone.
    auto last = target.last_upload();
    co_return std::make_tuple(answer, h.hex(), last ? *last : UploadRecord());
  }());
  EXPECT_EQ(answer, want);
  EXPECT_TRUE(rec.finished);
  EXPECT_EQ(rec.bytes, kSize);
  EXPECT_TRUE(rec.end.eof()) << "the target's stream ended with: " << rec.end.text();
}

// 32 MiB down: exactly the bytes sent, then end of stream when the target closes.
TEST_P(V2RayInterop, LargeDownloadEndsWithEndOfStream) {
  constexpr uint64_t kSize = 32ull << 20;
  vmess::Client cl = client();
  auto [got_digest, got_bytes, end] = run_task([cl]() -> Task<std::tuple<std::string, uint64_t, Error>> {
    auto ex = co_await asio::this_coro::executor;
    Target target(ex);
    auto conn = co_await cl.Dial("[::1]:" + std::to_string(target.port6()), 5s);
    if (!conn.ok()) co_return std::make_tuple(std::string(), uint64_t(0), conn.error());
    ConnPtr c = *conn;
    // Mode byte, count at offset 1, seed at offset 9. The seed 77 has to match the Stream that
    // produces the expected digest below.
    uint8_t hdr[17] = {'S'};
    putBe64(hdr + 1, kSize);
    putBe64(hdr + 9, 77);
    co_await c->write(hdr);
    Sha256 h;
    uint64_t n = 0;
    Bytes buf(65536);
    Error end;
    // Reads until an error instead of stopping at kSize, so that both surplus bytes and the kind
    // of ending are seen.
    for (;;) {
      IoResult r = co_await c->read(buf);
      if (!r.ok()) {
        end = r.err;
        break;
      }
      h.add(ByteSpan(buf).first(r.n));
      n += r.n;
    }
    co_await c->close();
    co_return std::make_tuple(h.hex(), n, end);
  }());
  Stream s(77);
  Sha256 want;
  Bytes buf(1 << 20);
  // kSize must be a multiple of the buffer size, here 32 rounds of 1 MiB. Otherwise the unsigned
  // left would wrap past zero and the loop would not stop where it should.
  for (uint64_t left = kSize; left > 0; left -= buf.size()) {
    s.fill(buf);
    want.add(buf);
  }
  // The ending is checked apart from the count: a connection that breaks after the last byte would
  // deliver the right data and still fail here.
  EXPECT_TRUE(end.eof()) << end.text();
  EXPECT_EQ(got_bytes, kSize);
  EXPECT_EQ(got_digest, want.hex());
}

// Six modes for each of the three tests. The legacy entries use alter id 4, the number
// SetUpTestSuite gives the legacy user.
INSTANTIATE_TEST_SUITE_P(Modes, V2RayInterop,
                         ::testing::Values(Mode{0, "chacha20-poly1305"}, Mode{0, "aes-128-gcm"}, Mode{0, "none"},
                                           Mode{4, "chacha20-poly1305"}, Mode{4, "aes-128-gcm"}, Mode{4, "none"}),
                         mode_name);

}  // namespace
