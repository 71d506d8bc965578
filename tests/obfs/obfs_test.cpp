// The obfuscated transport against an independent peer written here with plain OpenSSL calls
// (EVP_PKEY HKDF rather than the library's EVP_KDF path, one-shot AEAD contexts), so the key
// schedule, nonces and frame layout are checked on the wire, not only against themselves.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <optional>

#include "lib/base/bytes.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"
#include "lib/obfs/obfs.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace std::chrono_literals;
using asio::ip::tcp;
using varkel::testing::run_task;

namespace {

using Key = std::array<uint8_t, 32>;

// co_spawn(..., use_awaitable) starts only when awaited; this starts at once and is awaited later.
template <class T>
class Started {
 public:
  Started(const asio::any_io_executor& ex, Task<T> t)
      : ch_(std::make_shared<asio::experimental::channel<void(boost::system::error_code, T)>>(ex, 1)) {
    asio::co_spawn(ex, std::move(t),
                   [ch = ch_](std::exception_ptr, T v) { ch->try_send(boost::system::error_code(), std::move(v)); });
  }
  Task<T> get() { co_return co_await ch_->async_receive(asio::use_awaitable); }

 private:
  std::shared_ptr<asio::experimental::channel<void(boost::system::error_code, T)>> ch_;
};

// ---- the reference peer -------------------------------------------------------------------

struct RefKeys {
  Key a, b;
};

struct RefPeer {
  Key priv{}, pub{};

  RefPeer() {
    randomBytes(priv);
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &len);
    EVP_PKEY_free(k);
  }

  static void hkdf(const Key& secret, const char* info, Key& out) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    EVP_PKEY_derive_init(c);
    EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha3_256());
    EVP_PKEY_CTX_set1_hkdf_salt(c, reinterpret_cast<const uint8_t*>("tarnek/mask/r2"), 14);
    EVP_PKEY_CTX_set1_hkdf_key(c, secret.data(), 32);
    EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const uint8_t*>(info), 6);
    size_t len = 32;
    EXPECT_EQ(EVP_PKEY_derive(c, out.data(), &len), 1);
    EVP_PKEY_CTX_free(c);
  }

  RefKeys derive(const Key& peer_pub) const {
    EVP_PKEY* me = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), 32);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(me, nullptr);
    Key secret{};
    size_t len = 32;
    EVP_PKEY_derive_init(c);
    EVP_PKEY_derive_set_peer(c, peer);
    EXPECT_EQ(EVP_PKEY_derive(c, secret.data(), &len), 1);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(me);
    RefKeys k;
    hkdf(secret, "a to b", k.a);
    hkdf(secret, "b to a", k.b);
    return k;
  }
};

std::array<uint8_t, 12> nonce_for(uint64_t seq) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; i++) n[11 - i] = static_cast<uint8_t>(seq >> (8 * i));
  return n;
}

// The wire form of one frame: length field + sealed plaintext.
Bytes seal_frame(const Key& key, uint64_t seq, const Bytes& plain) {
  auto nonce = nonce_for(seq);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
  Bytes out(2 + plain.size() + 16);
  int n = 0;
  if (!plain.empty()) EVP_EncryptUpdate(c, out.data() + 2, &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + 2 + plain.size(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 2 + plain.size());
  EVP_CIPHER_CTX_free(c);
  putBe16(out.data(), static_cast<uint16_t>(plain.size() + 16));
  return out;
}

std::optional<Bytes> open_sealed(const Key& key, uint64_t seq, Bytes sealed) {
  if (sealed.size() < 16) return std::nullopt;
  auto nonce = nonce_for(seq);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
  size_t clen = sealed.size() - 16;
  Bytes out(clen);
  int n = 0;
  if (clen) EVP_DecryptUpdate(c, out.data(), &n, sealed.data(), static_cast<int>(clen));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + clen);
  uint8_t scratch[16];
  int ok = EVP_DecryptFinal_ex(c, scratch, &n);
  EVP_CIPHER_CTX_free(c);
  if (ok != 1) return std::nullopt;
  return out;
}

// A record: D, type, L, payload, pad bytes inside the record, trailing bytes after it.
Bytes record(uint8_t type, const Bytes& payload, size_t inner_pad = 0, size_t trailing = 0) {
  Bytes p(5);
  putBe16(p.data(), static_cast<uint16_t>(payload.size() + 3 + inner_pad));
  p[2] = type;
  putBe16(p.data() + 3, static_cast<uint16_t>(payload.size()));
  p.insert(p.end(), payload.begin(), payload.end());
  p.insert(p.end(), inner_pad + trailing, 0xEE);
  return p;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One sealed frame as read off the wire.
struct WireFrame {
  size_t sealed_len = 0;
  Bytes plain;  // empty when it failed to open
  bool opened = false;
};

Task<WireFrame> read_wire_frame(Conn& raw, const Key& key, uint64_t seq) {
  uint8_t hdr[2];
  WireFrame f;
  if (co_await readFull(raw, hdr)) co_return f;
  f.sealed_len = getBe16(hdr);
  Bytes sealed(f.sealed_len);
  if (co_await readFull(raw, sealed)) co_return f;
  auto plain = open_sealed(key, seq, sealed);
  if (plain) {
    f.plain = *plain;
    f.opened = true;
  }
  co_return f;
}

// ---- connection set-up --------------------------------------------------------------------

Task<std::shared_ptr<TcpConn>> accept_one(tcp::acceptor& acc) {
  co_return std::make_shared<TcpConn>(co_await acc.async_accept(asio::use_awaitable));
}

std::string addr_of(const tcp::acceptor& acc) { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }

tcp::acceptor loopback_acceptor(const asio::any_io_executor& ex) {
  return tcp::acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

obfs::Options no_cover() {
  obfs::Options o;
  o.cover = false;
  return o;
}

// The library as client, the reference peer as bridge.
struct ClientPair {
  obfs::ConnPtr client;
  std::shared_ptr<TcpConn> raw;  // the bridge end, speaking through the reference peer
  RefKeys keys;
  Key client_pub{};
};

Task<ClientPair> client_pair(obfs::Options opts) {
  auto ex = co_await asio::this_coro::executor;
  auto acc = loopback_acceptor(ex);
  Started dial(ex, obfs::dialWithLocal(addr_of(acc), "", 5s, opts));
  ClientPair p;
  p.raw = co_await accept_one(acc);
  RefPeer bridge;
  EXPECT_FALSE(co_await readFull(*p.raw, p.client_pub));
  EXPECT_TRUE((co_await p.raw->write(bridge.pub)).ok());
  auto c = co_await dial.get();
  EXPECT_TRUE(c.ok()) << c.error().text();
  p.client = c.value();
  p.keys = bridge.derive(p.client_pub);
  co_return p;
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

Task<std::string> read_until_error(Conn& c, Error& err) {
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    auto r = co_await c.read(buf);
    if (!r.ok()) {
      err = r.err;
      co_return got;
    }
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
}

}  // namespace

// ---- the client on the wire ---------------------------------------------------------------

TEST(ObfsWire, HandshakeIsOnlyThePublicKey) {
  run_task([]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = loopback_acceptor(ex);
    obfs::Options fast;
    fast.coverDelayMin = 1ms;
    fast.coverDelaySpread = 1ms;
    Started dial(ex, obfs::dialWithLocal(addr_of(acc), "", 5s, fast));
    auto raw = co_await accept_one(acc);
    Key pub{};
    EXPECT_FALSE(co_await readFull(*raw, pub));
    // Nothing follows the key until the bridge has answered, not even cover.
    raw->setReadDeadline(Clock::now() + 200ms);
    uint8_t extra[1];
    auto r = co_await raw->read(extra);
    EXPECT_TRUE(r.err.timeout()) << r.err.text();
    raw->setReadDeadline(kNoDeadline);
    // What we read is an X25519 public key: our reference peer agrees with the client on keys.
    RefPeer bridge;
    co_await raw->write(bridge.pub);
    auto c = co_await dial.get();
    EXPECT_TRUE(c.ok());
    RefKeys k = bridge.derive(pub);
    auto f = co_await read_wire_frame(*raw, k.a, 0);
    EXPECT_TRUE(f.opened) << "first frame must open with key A and the all-zero nonce";
    co_await c.value()->close();
    co_return 0;
  }());
}

TEST(ObfsWire, WriteSplitsIntoFramesAndCoverSharesTheSequence) {
  run_task([]() -> Task<int> {
    obfs::Options fast;  // cover frames every few milliseconds, default sizes
    fast.coverDelayMin = 2ms;
    fast.coverDelaySpread = 3ms;
    auto p = co_await client_pair(fast);
    Bytes data(70000);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
    // Let a few cover frames go out first, then the data.
    co_await sleepFor(30ms);
    auto w = co_await p.client->write(data);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.n, data.size());

    std::vector<size_t> data_sealed;
    Bytes got;
    int covers = 0;
    for (uint64_t seq = 0; got.size() < data.size() || covers < 2; seq++) {
      // Every frame, data or cover, opens with the next nonce of one shared counter.
      auto f = co_await read_wire_frame(*p.raw, p.keys.a, seq);
      EXPECT_TRUE(f.opened) << "frame " << seq;
      if (!f.opened) break;
      const Bytes& pt = f.plain;
      EXPECT_GE(pt.size(), 5u);
      size_t d = getBe16(pt.data()), l = getBe16(pt.data() + 3);
      EXPECT_EQ(d, l + 3) << "the client writes no padding";
      EXPECT_EQ(pt.size(), l + 5) << "nor trailing bytes";
      EXPECT_EQ(f.sealed_len, l + 21);
      if (pt[2] == obfs::kFrameData) {
        data_sealed.push_back(f.sealed_len);
        got.insert(got.end(), pt.begin() + 5, pt.end());
      } else {
        EXPECT_EQ(pt[2], obfs::kFrameCover);
        EXPECT_GE(l, 64u);
        EXPECT_LE(l, 1463u);
        EXPECT_TRUE(std::all_of(pt.begin() + 5, pt.end(), [](uint8_t b) { return b == 0; }));
        covers++;
      }
    }
    EXPECT_EQ(data_sealed, (std::vector<size_t>{32789, 32789, 4485}));
    EXPECT_TRUE(got == data);
    co_await p.client->close();
    co_return 0;
  }());
}

TEST(ObfsWire, EmptyWriteSendsNothing) {
  run_task([]() -> Task<int> {
    auto p = co_await client_pair(no_cover());
    auto w = co_await p.client->write({});
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.n, 0u);
    co_await p.client->write(asBytes("x"));
    auto f = co_await read_wire_frame(*p.raw, p.keys.a, 0);
    EXPECT_TRUE(f.opened);
    EXPECT_EQ(f.sealed_len, 22u);
    co_await p.client->close();
    co_return 0;
  }());
}

// ---- what the client accepts and refuses --------------------------------------------------

namespace {

// Frames the bridge sends: a plaintext record, a raw byte string, or a frame sealed with a
// wrong sequence number or key.
struct Sent {
  enum Kind { kRecord, kRaw, kWrongSeq, kWrongKey, kTampered } kind;
  Bytes bytes;
};

Sent rec(uint8_t type, std::string_view payload, size_t pad = 0, size_t trailing = 0) {
  return {Sent::kRecord, record(type, text_bytes(payload), pad, trailing)};
}

struct ReadCase {
  const char* name;
  std::vector<Sent> frames;
  std::string want_data;
  std::string want_error;  // prefix of the error after the data; "EOF" when the bridge just closes
};

}  // namespace

TEST(ObfsRead, TableOfReceivedFrames) {
  const std::vector<ReadCase> cases = {
      {"data frames in order", {rec(0, "abc"), rec(0, "def")}, "abcdef", "EOF"},
      {"filler and cover are invisible",
       {rec(0, "abc"), rec(2, "xxxxxxx"), {Sent::kRecord, record(1, Bytes(100, 0))}, rec(0, "def")},
       "abcdef",
       "EOF"},
      {"empty data payload is skipped", {rec(0, ""), rec(0, "z")}, "z", "EOF"},
      {"padding inside the record and trailing bytes are dropped",
       {rec(0, "ab", 5, 9), rec(0, "c", 0, 40)},
       "abc",
       "EOF"},
      {"D of 2 is malformed", {{Sent::kRecord, Bytes{0, 2, 0, 0, 0}}}, "", "obfs: malformed stream"},
      {"D beyond the plaintext is malformed",
       {{Sent::kRecord, Bytes{0, 9, 0, 0, 1, 'a'}}},
       "",
       "obfs: malformed stream"},
      {"L beyond D-3 is malformed",
       {rec(0, "ok"), {Sent::kRecord, Bytes{0, 4, 0, 0, 2, 'a', 'b'}}},
       "ok",
       "obfs: malformed stream"},
      {"plaintext of one byte is malformed", {{Sent::kRecord, Bytes{7}}}, "", "obfs: malformed stream"},
      {"empty plaintext is malformed", {{Sent::kRecord, Bytes{}}}, "", "obfs: malformed stream"},
      {"type 3 is unknown", {rec(0, "a"), rec(3, "b")}, "a", "obfs: unknown frame type 3"},
      {"type 255 is unknown", {rec(255, "")}, "", "obfs: unknown frame type 255"},
      {"length field above 32800", {{Sent::kRaw, Bytes{0x80, 0x21}}}, "", "obfs: frame too big"},
      {"a skipped sequence number fails to open",
       {rec(0, "a"), {Sent::kWrongSeq, record(0, text_bytes("b"))}},
       "a",
       "obfs: decrypt seq=1: chacha20poly1305: message authentication failed"},
      {"the client's own key does not open",
       {{Sent::kWrongKey, record(0, text_bytes("b"))}},
       "",
       "obfs: decrypt seq=0: chacha20poly1305: message authentication failed"},
      {"a flipped bit fails to open",
       {rec(0, "a"), rec(0, "b"), {Sent::kTampered, record(0, text_bytes("c"))}},
       "ab",
       "obfs: decrypt seq=2: "},
      {"sealed part shorter than a tag", {{Sent::kRaw, Bytes{0, 3, 1, 2, 3}}}, "", "obfs: decrypt seq=0: "},
      {"stream ends inside a frame", {rec(0, "a"), {Sent::kRaw, Bytes{0, 40, 1, 2}}}, "a", "unexpected EOF"},
      {"stream ends inside the length field", {{Sent::kRaw, Bytes{0}}}, "", "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    run_task([](const ReadCase* tc) -> Task<int> {
      auto p = co_await client_pair(no_cover());
      uint64_t seq = 0;
      Bytes wire;
      for (const auto& s : tc->frames) {
        Bytes f;
        switch (s.kind) {
          case Sent::kRecord: f = seal_frame(p.keys.b, seq++, s.bytes); break;
          case Sent::kRaw: f = s.bytes; break;
          case Sent::kWrongSeq: f = seal_frame(p.keys.b, seq + 1, s.bytes); break;
          case Sent::kWrongKey: f = seal_frame(p.keys.a, seq, s.bytes); break;
          case Sent::kTampered:
            f = seal_frame(p.keys.b, seq, s.bytes);
            f[4] ^= 1;
            break;
        }
        wire.insert(wire.end(), f.begin(), f.end());
      }
      co_await p.raw->write(wire);
      co_await p.raw->closeWrite();
      Error err;
      std::string got = co_await read_until_error(*p.client, err);
      EXPECT_EQ(got, tc->want_data);
      EXPECT_EQ(err.text().substr(0, tc->want_error.size()), tc->want_error) << err.text();
      co_await p.client->close();
      co_return 0;
    }(&tc));
  }
}

TEST(ObfsRead, SmallReadsDrainOneFrameInPieces) {
  run_task([]() -> Task<int> {
    auto p = co_await client_pair(no_cover());
    Bytes big(32768);
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i % 251);
    auto f = seal_frame(p.keys.b, 0, record(0, big));
    co_await p.raw->write(f);
    Bytes got;
    uint8_t buf[1000];
    while (got.size() < big.size()) {
      auto r = co_await p.client->read(buf);
      EXPECT_TRUE(r.ok());
      if (!r.ok()) break;
      EXPECT_LE(r.n, sizeof buf);
      got.insert(got.end(), buf, buf + r.n);
    }
    EXPECT_TRUE(got == big);
    co_await p.client->close();
    co_return 0;
  }());
}

// ---- life cycle ---------------------------------------------------------------------------

TEST(ObfsLife, CloseStopsCoverAndEndsReads) {
  // A cover timer an hour away: if Close left it pending, run_task would not finish in time.
  run_task(
      []() -> Task<int> {
        obfs::Options slow;
        slow.coverDelayMin = std::chrono::hours(1);
        auto p = co_await client_pair(slow);
        // Buffered data is still delivered after Close, then end-of-file.
        co_await p.raw->write(seal_frame(p.keys.b, 0, record(0, text_bytes("tail"))));
        uint8_t two[2];
        auto r = co_await p.client->read(two);
        EXPECT_EQ(r.n, 2u);
        EXPECT_FALSE(co_await p.client->close());
        r = co_await p.client->read(two);
        EXPECT_EQ(r.n, 2u);
        r = co_await p.client->read(two);
        EXPECT_TRUE(r.err.eof()) << r.err.text();
        // Closing twice is harmless, and the bridge sees the end without any cover frame.
        co_await p.client->close();
        uint8_t buf[64];
        auto rr = co_await p.raw->read(buf);
        EXPECT_TRUE(rr.err.eof()) << rr.n;
        co_return 0;
      }(),
      30s);
}

TEST(ObfsLife, DroppingTheConnStopsCover) {
  run_task(
      []() -> Task<int> {
        obfs::Options slow;
        slow.coverDelayMin = std::chrono::hours(1);
        auto p = co_await client_pair(slow);
        std::weak_ptr<obfs::Conn> weak = p.client;
        p.client.reset();
        EXPECT_TRUE(weak.expired()) << "the cover loop must not keep the connection alive";
        co_return 0;
      }(),
      30s);
}

TEST(ObfsLife, DeadlinesAndAddressesAreThoseOfTheTcpConnection) {
  run_task([]() -> Task<int> {
    auto p = co_await client_pair(no_cover());
    EXPECT_EQ(p.client->localAddr(), p.raw->remoteAddr());
    EXPECT_EQ(p.client->remoteAddr(), p.raw->localAddr());
    p.client->setReadDeadline(Clock::now() + 50ms);
    uint8_t b[1];
    auto r = co_await p.client->read(b);
    EXPECT_TRUE(r.err.timeout()) << r.err.text();
    p.client->setReadDeadline(kNoDeadline);
    co_await p.raw->write(seal_frame(p.keys.b, 0, record(0, text_bytes("k"))));
    r = co_await p.client->read(b);
    EXPECT_EQ(r.n, 1u);
    co_await p.client->close();
    co_return 0;
  }());
}

// ---- handshake failures -------------------------------------------------------------------

TEST(ObfsDial, HandshakeFailures) {
  struct Case {
    const char* name;
    Bytes reply;  // what the bridge sends back
    bool hang;    // then keeps the connection open without a word
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short key then close", Bytes(31, 9), false, "unexpected EOF"},
      {"nothing then close", {}, false, "EOF"},
      {"silence past the limit", {}, true, "i/o timeout"},
      {"all-zero key", Bytes(32, 0), true, "obfs: bad X25519: "},
      // A point of order 8 on the curve: the shared secret is all zero.
      {"low-order key", *hexDecode("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), true,
       "obfs: bad X25519: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    run_task([](const Case* tc) -> Task<int> {
      auto ex = co_await asio::this_coro::executor;
      auto acc = loopback_acceptor(ex);
      Started dial(ex, obfs::dialWithLocal(addr_of(acc), "127.0.0.1", 300ms, no_cover()));
      auto raw = co_await accept_one(acc);
      Key pub{};
      co_await readFull(*raw, pub);
      if (!tc->reply.empty()) co_await raw->write(tc->reply);
      if (!tc->hang) co_await raw->close();
      auto c = co_await dial.get();
      EXPECT_FALSE(c.ok());
      EXPECT_EQ(c.error().text().substr(0, tc->want.size()), tc->want) << c.error().text();
      // The client closed its side: the bridge end reads end-of-file.
      if (tc->hang) {
        uint8_t b[1];
        raw->setReadDeadline(Clock::now() + 5s);
        auto r = co_await raw->read(b);
        EXPECT_TRUE(r.err.eof()) << r.err.text();
      }
      co_return 0;
    }(&tc));
  }
}

TEST(ObfsDial, ConnectErrorsAreReturnedUnchanged) {
  run_task([]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    uint16_t port;
    {
      auto acc = loopback_acceptor(ex);
      port = acc.local_endpoint().port();
    }
    auto addr = "127.0.0.1:" + std::to_string(port);
    auto c = co_await obfs::dialWithLocal(addr, "", 2s, no_cover());
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), "dial tcp " + addr + ": connect: connection refused");
    auto bad = co_await obfs::dialWithLocal("127.0.0.1", "", 2s, no_cover());
    EXPECT_EQ(bad.error().text(), "dial tcp: address 127.0.0.1: missing port in address");
    co_return 0;
  }());
}

// ---- the bridge side ----------------------------------------------------------------------

TEST(ObfsBridge, SealsWithKeyBAndOpensWithKeyA) {
  run_task([]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = loopback_acceptor(ex);
    auto client_raw_r = co_await dialTCP("127.0.0.1", acc.local_endpoint().port());
    auto client_raw = client_raw_r.value();
    auto bridge_raw = co_await accept_one(acc);
    Started accept(ex, obfs::acceptBridge(bridge_raw, 5s, no_cover()));
    RefPeer client;
    co_await client_raw->write(client.pub);
    Key bridge_pub{};
    EXPECT_FALSE(co_await readFull(*client_raw, bridge_pub));
    auto bridge = co_await accept.get();
    EXPECT_TRUE(bridge.ok());
    // derive() is symmetric in the secret; the reference computes keys from the client's view.
    RefKeys k = client.derive(bridge_pub);
    co_await client_raw->write(seal_frame(k.a, 0, record(0, text_bytes("to bridge"))));
    uint8_t buf[64];
    auto r = co_await bridge.value()->read(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "to bridge");
    co_await bridge.value()->write(asBytes("to client"));
    auto f = co_await read_wire_frame(*client_raw, k.b, 0);
    EXPECT_TRUE(f.opened);
    EXPECT_EQ(as_string(Bytes(f.plain.begin() + 5, f.plain.end())), "to client");
    co_await bridge.value()->close();
    co_return 0;
  }());
}

TEST(ObfsBridge, ClientAndBridgeCarryMegabytesBothWaysAtOnce) {
  run_task([]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = loopback_acceptor(ex);
    obfs::Options fast;  // cover frames racing the data writers
    fast.coverDelayMin = 1ms;
    fast.coverDelaySpread = 2ms;
    Started dial(ex, obfs::dialWithLocal(addr_of(acc), "", 5s, fast));
    auto raw = co_await accept_one(acc);
    auto bridge = (co_await obfs::acceptBridge(raw, 5s, fast)).value();
    auto client = (co_await dial.get()).value();

    auto pattern = [](size_t n, uint8_t seed) {
      Bytes b(n);
      for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 13));
      return b;
    };
    const Bytes up = pattern(3'000'017, 1), down = pattern(2'500'003, 2);
    auto pump = [](obfs::ConnPtr from, const Bytes* data) -> Task<bool> {
      size_t off = 0;
      while (off < data->size()) {
        size_t n = std::min<size_t>(50'000, data->size() - off);
        auto w = co_await from->write(ByteSpan(data->data() + off, n));
        if (!w.ok()) co_return false;
        off += n;
      }
      co_return true;
    };
    auto drain = [](obfs::ConnPtr to, size_t want) -> Task<Bytes> {
      Bytes got;
      std::vector<uint8_t> buf(70000);
      while (got.size() < want) {
        auto r = co_await to->read(buf);
        if (!r.ok()) break;
        got.insert(got.end(), buf.begin(), buf.begin() + r.n);
      }
      co_return got;
    };
    Started w1(ex, pump(client, &up));
    Started w2(ex, pump(bridge, &down));
    Started r1(ex, drain(bridge, up.size()));
    Started r2(ex, drain(client, down.size()));
    EXPECT_TRUE(co_await w1.get());
    EXPECT_TRUE(co_await w2.get());
    EXPECT_TRUE(co_await r1.get() == up);
    EXPECT_TRUE(co_await r2.get() == down);
    co_await client->close();
    co_await bridge->close();
    co_return 0;
  }());
}
