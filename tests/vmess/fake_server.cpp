#include "fake_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>

namespace vmess_test {

namespace {

uint64_t unix_now() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::array<uint8_t, 12> nonce12(ByteSpan key, std::initializer_list<ByteSpan> path) {
  auto full = kdf(key, path);
  std::array<uint8_t, 12> n;
  std::memcpy(n.data(), full.data(), 12);
  return n;
}

ByteSpan lbl(const char* s) { return asBytes(std::string_view(s)); }

// Size of the whole plaintext header once its first 42 bytes are known.
std::size_t header_size(const uint8_t* p) {
  std::size_t alen = p[40] == 1 ? 4 : p[40] == 3 ? 16 : 1 + std::size_t(p[41]);
  return 41 + alen + (p[35] >> 4) + 4;
}

Result<Request> parse_header(ByteSpan h, bool aead, uint64_t time) {
  if (h.size() < 46) return Error("header too short");
  const uint8_t* p = h.data();
  if (p[0] != 1) return Error("bad version");
  if (header_size(p) != h.size()) return Error("header size does not match its fields");
  if (fnv1a32(h.first(h.size() - 4)) != getBe32(p + h.size() - 4)) return Error("bad checksum");
  Key16 iv, key;
  std::memcpy(iv.data(), p + 1, 16);
  std::memcpy(key.data(), p + 17, 16);
  Request r;
  r.keys = deriveSession(p[35] & 0x0F, aead, key, iv, p[33]);
  r.options = p[34];
  r.padding = p[35] >> 4;
  r.command = p[37];
  r.target.port = getBe16(p + 38);
  r.target.atyp = p[40];
  std::size_t alen = header_size(p) - 41 - r.padding - 4;
  r.target.addr.assign(p + 41, p + 41 + alen);
  r.time = time;
  return r;
}

}  // namespace

Task<Result<Request>> read_request(Conn& c, const Key16& uuid, bool aead) {
  Key16 cmd = cmdKey(uuid);
  uint8_t auth[16];
  if (Error e = co_await readFull(c, auth)) co_return e;
  if (aead) {
    // Auth ID: AES-128 of (time, random, CRC32).
    Key16 ak = kdf16(cmd, {lbl("AES Auth ID Encryption")});
    uint8_t plain[16];
    int len = 0;
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(x, EVP_aes_128_ecb(), nullptr, ak.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(x, 0);
    EVP_DecryptUpdate(x, plain, &len, auth, 16);
    EVP_CIPHER_CTX_free(x);
    if (crc32IEEE(ByteSpan(plain, 12)) != getBe32(plain + 12)) co_return Error("auth id: bad crc");
    uint64_t t = getBe64(plain);
    uint64_t now = unix_now();
    if (t + 120 < now || t > now + 120) co_return Error("auth id: time out of window");

    uint8_t sealed_len[18], nonce[8];
    if (Error e = co_await readFull(c, sealed_len)) co_return e;
    if (Error e = co_await readFull(c, nonce)) co_return e;
    ByteSpan a(auth, 16), n(nonce, 8);
    uint8_t len_field[2];
    auto ln = nonce12(cmd, {lbl("VMess Header AEAD Nonce_Length"), a, n});
    if (!Aead(Aead::Kind::kAes128Gcm, kdf16(cmd, {lbl("VMess Header AEAD Key_Length"), a, n}))
             .open(ln.data(), ByteSpan(sealed_len, 18), len_field, a)) {
      co_return Error("header length: authentication failed");
    }
    Bytes sealed(std::size_t(getBe16(len_field)) + 16);
    if (Error e = co_await readFull(c, sealed)) co_return e;
    Bytes plain_hdr(sealed.size() - 16);
    auto hn = nonce12(cmd, {lbl("VMess Header AEAD Nonce"), a, n});
    if (!Aead(Aead::Kind::kAes128Gcm, kdf16(cmd, {lbl("VMess Header AEAD Key"), a, n}))
             .open(hn.data(), sealed, plain_hdr.data(), a)) {
      co_return Error("header: authentication failed");
    }
    co_return parse_header(plain_hdr, true, t);
  }

  // Legacy: the HMAC names the second; the header is CFB-encrypted under the time's IV.
  uint64_t now = unix_now();
  uint64_t t = 0;
  bool found = false;
  for (uint64_t cand = now - 30; cand <= now + 30 && !found; cand++) {
    uint8_t ts[8], mac[16];
    unsigned int mlen = 0;
    putBe64(ts, cand);
    HMAC(EVP_md5(), uuid.data(), 16, ts, 8, mac, &mlen);
    if (std::memcmp(mac, auth, 16) == 0) {
      t = cand;
      found = true;
    }
  }
  if (!found) co_return Error("legacy auth: no matching time");
  Bytes enc(42);
  if (Error e = co_await readFull(c, enc)) co_return e;
  Bytes plain(enc.size());
  aes128Cfb(cmd, legacyTimeIV(t), enc, plain.data(), false);
  std::size_t total = header_size(plain.data());
  if (total > enc.size()) {
    std::size_t have = enc.size();
    enc.resize(total);
    if (Error e = co_await readFull(c, MutableByteSpan(enc).subspan(have))) co_return e;
    plain.resize(total);
    aes128Cfb(cmd, legacyTimeIV(t), enc, plain.data(), false);
  } else if (total < enc.size()) {
    co_return Error("legacy header shorter than the bytes read");
  }
  co_return parse_header(plain, false, t);
}

Bytes aead_response_header(const SessionKeys& k, ByteSpan plain) {
  Bytes out(18 + plain.size() + 16);
  uint8_t len_field[2];
  putBe16(len_field, uint16_t(plain.size()));
  auto ln = nonce12(k.respIV, {lbl("AEAD Resp Header Len IV")});
  Aead(Aead::Kind::kAes128Gcm, kdf16(k.respKey, {lbl("AEAD Resp Header Len Key")}))
      .seal(ln.data(), ByteSpan(len_field, 2), out.data());
  auto hn = nonce12(k.respIV, {lbl("AEAD Resp Header IV")});
  Aead(Aead::Kind::kAes128Gcm, kdf16(k.respKey, {lbl("AEAD Resp Header Key")})).seal(hn.data(), plain, out.data() + 18);
  return out;
}

Bytes response_header(const SessionKeys& k, uint8_t resp_v, uint8_t command) {
  uint8_t plain[4] = {resp_v, 0, command, 0};
  if (k.aead) return aead_response_header(k, ByteSpan(plain, 4));
  Bytes out(4);
  aes128Cfb(k.respKey, k.respIV, ByteSpan(plain, 4), out.data(), true);
  return out;
}

FakeServer::FakeServer(asio::any_io_executor ex, Scenario s)
    : acc_(std::make_shared<asio::ip::tcp::acceptor>(ex,
                                                     asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
      done_(std::make_shared<bool>(false)) {
  port_ = acc_->local_endpoint().port();
  asio::co_spawn(
      ex,
      [](std::shared_ptr<asio::ip::tcp::acceptor> acc, Scenario s, std::shared_ptr<bool> done) -> Task<void> {
        auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto conn = std::make_shared<TcpConn>(std::move(sock));
        co_await s(conn);
        *done = true;
      }(acc_, std::move(s), done_),
      asio::detached);
}

FakeServer::~FakeServer() {
  boost::system::error_code ec;
  acc_->close(ec);
}

}  // namespace vmess_test
