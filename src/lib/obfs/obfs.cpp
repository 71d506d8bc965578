#include "lib/obfs/obfs.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <random>

#include "lib/base/bytes.h"
#include "lib/base/task_scope.h"
#include "lib/base/tcp.h"

namespace varkel::obfs {

namespace {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kRecordHeader = 5;  // D, type, L
// Room for a few frames per socket read; a whole largest frame always fits after compaction.
constexpr std::size_t kInBufSize = std::size_t{128} * 1024;
static_assert(kInBufSize >= 2 + kMaxSealed);
// The wire size of a largest frame, and how many of them one write on raw may carry.
constexpr std::size_t kMaxFrame = kMaxPayload + kFrameOverhead;
constexpr std::size_t kWriteBatch = 4;

constexpr std::string_view kSalt = "tarnek/mask/r2";
constexpr std::string_view kInfoA = "a to b";
constexpr std::string_view kInfoB = "b to a";

const Error& authFailed() {
  static const Error e("chacha20poly1305: message authentication failed");
  return e;
}

// A lock for coroutines on one executor: lock() suspends until the holder calls unlock(), and
// waiters get the lock in arrival order. No thread safety is needed (one executor per Conn).
class AsyncLock {
 public:
  explicit AsyncLock(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* l) : l_(l) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (l_) l_->unlock();
    }
    explicit operator bool() const { return l_ != nullptr; }

   private:
    AsyncLock* l_ = nullptr;
  };

  // An empty guard means the wait was cancelled without getting the lock.
  Task<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    auto w = std::make_shared<Waiter>(ex_);
    waiters_.push_back(w);
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (w->granted) co_return Guard(this);
    std::erase(waiters_, w);
    co_return Guard();
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;  // ownership passes straight to the next waiter
    w->timer.cancel();
  }

  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// ChaCha20-Poly1305 of one direction with one reusable cipher context. The nonce is 4 zero bytes
// followed by the frame counter, big-endian.
class Aead {
 public:
  Aead(std::span<const uint8_t, kKeySize> key, bool seal) : seal_(seal), ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_) std::abort();
    int ok = seal ? EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr)
                  : EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    if (ok != 1) std::abort();
  }
  ~Aead() { EVP_CIPHER_CTX_free(ctx_); }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Seals head then body (one plaintext in two pieces) into out, followed by the tag. out must
  // have room for head.size() + body.size() + 16 bytes; it may be head's storage.
  bool seal(uint64_t seq, ByteSpan head, ByteSpan body, uint8_t* out) {
    setNonce(seq);
    int n = 0;
    if (!head.empty()) {
      if (EVP_EncryptUpdate(ctx_, out, &n, head.data(), static_cast<int>(head.size())) != 1) return false;
      out += n;
    }
    if (!body.empty()) {
      if (EVP_EncryptUpdate(ctx_, out, &n, body.data(), static_cast<int>(body.size())) != 1) return false;
      out += n;
    }
    if (EVP_EncryptFinal_ex(ctx_, out, &n) != 1) return false;
    out += n;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out) == 1;
  }

  // Opens sealed (ciphertext + tag) in place; the plaintext is sealed.size() - 16 bytes.
  bool open(uint64_t seq, MutableByteSpan sealed) {
    if (sealed.size() < kTagSize) return false;
    setNonce(seq);
    std::size_t clen = sealed.size() - kTagSize;
    uint8_t* tag = sealed.data() + clen;
    int n = 0;
    if (clen > 0 && EVP_DecryptUpdate(ctx_, sealed.data(), &n, sealed.data(), static_cast<int>(clen)) != 1) {
      return false;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
    uint8_t scratch[16];
    return EVP_DecryptFinal_ex(ctx_, scratch, &n) == 1;
  }

 private:
  void setNonce(uint64_t seq) {
    uint8_t nonce[kNonceSize] = {};
    putBe64(nonce + 4, seq);
    if (seal_) {
      EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce);
    } else {
      EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce);
    }
  }

  bool seal_;
  EVP_CIPHER_CTX* ctx_;
};

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

bool hkdfSha3(ByteSpan secret, std::string_view info, std::span<uint8_t, kKeySize> out) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return false;
  char digest[] = "SHA3-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt.data()), kSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

std::mt19937_64& coverRng() {
  // Cover timing and sizes only need to look irregular, not be unpredictable.
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(varkel::ConnPtr raw, const Keys& keys, Side side)
      : raw_(std::move(raw)),
        writeA_(side == Side::kClient ? std::span<const uint8_t, kKeySize>(keys.a)
                                      : std::span<const uint8_t, kKeySize>(keys.b),
                true),
        readA_(side == Side::kClient ? std::span<const uint8_t, kKeySize>(keys.b)
                                     : std::span<const uint8_t, kKeySize>(keys.a),
               false),
        wmu_(raw_->executor()),
        rmu_(raw_->executor()),
        coverTimer_(std::make_shared<asio::steady_timer>(raw_->executor())),
        wbuf_(kWriteBatch * kMaxFrame),
        in_(kInBufSize) {}

  ~ConnImpl() override { coverTimer_->cancel(); }

  void startCover(const Options& opts) {
    tasks_.spawn(raw_->executor(), coverLoop(weak_from_this(), coverTimer_, opts));
  }

  Task<IoResult> read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return IoResult{};
    auto guard = co_await rmu_.lock();
    if (!guard) co_return IoResult{0, Error(kClosedConn)};
    while (rlen_ == 0) {
      if (closed_) co_return IoResult{0, Error(kEOF)};
      uint8_t type = 0;
      Error err = co_await readFrame(type);
      if (err) co_return IoResult{0, err};
      if (type == kFrameData) continue;  // rbuf set (an empty payload just loops)
      if (type == kFrameCover || type == kFrameFiller) {
        rlen_ = 0;
        continue;
      }
      rlen_ = 0;
      co_return IoResult{0, Error(fmt::format("obfs: unknown frame type {}", type))};
    }
    std::size_t n = std::min(buf.size(), rlen_);
    std::memcpy(buf.data(), in_.data() + rpos_, n);
    rpos_ += n;
    rlen_ -= n;
    co_return IoResult{n, Error()};
  }

  // Cuts buf into frames of at most kMaxPayload bytes. Frames are sealed in batches and each
  // batch goes out in one write on raw: a 32777-byte multiplexer frame becomes two frames but one
  // system call. Frames stay whole on the wire, so a cover frame still never splits one.
  Task<IoResult> write(std::span<const uint8_t> buf) override {
    std::size_t sent = 0;
    while (sent < buf.size()) {
      auto guard = co_await wmu_.lock();
      if (!guard) co_return IoResult{sent, Error(kClosedConn)};
      std::size_t batchStart = sent, used = 0;
      while (sent < buf.size() && used + kMaxFrame <= wbuf_.size()) {
        std::size_t n = std::min(kMaxPayload, buf.size() - sent);
        if (!sealInto(wbuf_.data() + used, kFrameData, buf.subspan(sent, n))) {
          co_return IoResult{batchStart, Error("obfs: seal failed")};
        }
        used += n + kFrameOverhead;
        sent += n;
      }
      IoResult r = co_await raw_->write(ByteSpan(wbuf_.data(), used));
      if (!r.ok()) {
        // Count the payload of the frames that went out whole.
        std::size_t done = batchStart, at = 0;
        while (at + 2 <= r.n) {
          std::size_t frame = 2 + getBe16(wbuf_.data() + at);
          if (at + frame > r.n) break;
          done += frame - kFrameOverhead;
          at += frame;
        }
        co_return IoResult{done, r.err};
      }
    }
    co_return IoResult{sent, Error()};
  }

  Task<Error> close() override {
    if (!closed_) {
      closed_ = true;
      coverTimer_->cancel();
      tasks_.cancel();
    }
    co_return co_await raw_->close();
  }

  void setReadDeadline(Deadline t) override { raw_->setReadDeadline(t); }
  void setWriteDeadline(Deadline t) override { raw_->setWriteDeadline(t); }
  std::string localAddr() const override { return raw_->localAddr(); }
  std::string remoteAddr() const override { return raw_->remoteAddr(); }
  asio::any_io_executor executor() const override { return raw_->executor(); }

 private:
  static Task<void> coverLoop(std::weak_ptr<ConnImpl> weak, std::shared_ptr<asio::steady_timer> timer, Options opts) {
    static const std::array<uint8_t, kMaxPayload> zeros{};
    for (;;) {
      auto& rng = coverRng();
      auto spread = std::max<int64_t>(opts.coverDelaySpread.count(), 1);
      auto delay = opts.coverDelayMin + std::chrono::milliseconds(static_cast<int64_t>(rng() % spread));
      std::size_t size =
          opts.coverSizeMin + static_cast<std::size_t>(rng() % std::max<std::size_t>(opts.coverSizeSpread, 1));
      size = std::min(size, kMaxPayload);
      {
        auto self = weak.lock();
        if (!self || self->closed_) co_return;
        timer->expires_after(delay);
      }
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      auto guard = co_await self->wmu_.lock();
      // Close may have come while we waited for the writer.
      if (!guard || self->closed_) co_return;
      Error err = co_await self->writeFrameLocked(kFrameCover, ByteSpan(zeros.data(), size));
      if (err) co_return;
    }
  }

  // Writes the wire form of one frame (length field, sealed record) at out, which has room for
  // payload.size() + kFrameOverhead bytes.
  bool sealInto(uint8_t* out, uint8_t type, ByteSpan payload) {
    const std::size_t plainLen = kRecordHeader + payload.size();
    putBe16(out, static_cast<uint16_t>(plainLen + kTagSize));
    putBe16(out + 2, static_cast<uint16_t>(plainLen - 2));  // D = L + 3
    out[4] = type;
    putBe16(out + 5, static_cast<uint16_t>(payload.size()));
    return writeA_.seal(wseq_++, ByteSpan(out + 2, kRecordHeader), payload, out + 2);
  }

  // Called with wmu_ held. One frame is one write on raw, so cover frames never split data.
  Task<Error> writeFrameLocked(uint8_t type, ByteSpan payload) {
    if (payload.size() > kMaxPayload) co_return Error(kFrameTooBig);
    if (!sealInto(wbuf_.data(), type, payload)) co_return Error("obfs: seal failed");
    IoResult r = co_await raw_->write(ByteSpan(wbuf_.data(), payload.size() + kFrameOverhead));
    co_return r.err;
  }

  // Makes at least need bytes available at in_[inPos_]. Like a full read: end of stream before
  // any of them gives EOF, part-way gives unexpected EOF.
  Task<Error> fill(std::size_t need) {
    std::size_t avail = inEnd_ - inPos_;
    if (avail >= need) co_return Error();
    if (avail == 0) {
      inPos_ = inEnd_ = 0;
    } else if (inPos_ + need > in_.size()) {
      std::memmove(in_.data(), in_.data() + inPos_, avail);
      inPos_ = 0;
      inEnd_ = avail;
    }
    while (inEnd_ - inPos_ < need) {
      IoResult r = co_await raw_->read(std::span<uint8_t>(in_.data() + inEnd_, in_.size() - inEnd_));
      if (!r.ok()) {
        if (r.err.eof()) co_return inEnd_ == inPos_ ? Error(kEOF) : Error(kUnexpectedEOF);
        co_return r.err;
      }
      inEnd_ += r.n;
    }
    co_return Error();
  }

  // Reads, opens and parses one frame; its payload is left in place at rpos_/rlen_.
  Task<Error> readFrame(uint8_t& type) {
    Error err = co_await fill(2);
    if (err) co_return err;
    std::size_t n = getBe16(in_.data() + inPos_);
    if (n > kMaxSealed) co_return Error(kFrameTooBig);
    inPos_ += 2;
    err = co_await fill(n);
    if (err) co_return err;
    uint8_t* sealed = in_.data() + inPos_;
    inPos_ += n;
    uint64_t seq = rseq_++;
    if (!readA_.open(seq, MutableByteSpan(sealed, n))) {
      co_return wrap(fmt::format("obfs: decrypt seq={}: ", seq), authFailed());
    }
    // The record: D, type, L, payload, then bytes the sender may pad with.
    std::size_t plainLen = n - kTagSize;
    if (plainLen < 2) co_return Error(kMalformedStream);
    std::size_t d = getBe16(sealed);
    if (d < 3 || d > plainLen - 2) co_return Error(kMalformedStream);
    std::size_t l = getBe16(sealed + 3);
    if (l > d - 3) co_return Error(kMalformedStream);
    type = sealed[2];
    rpos_ = static_cast<std::size_t>(sealed - in_.data()) + kRecordHeader;
    rlen_ = l;
    co_return Error();
  }

  varkel::ConnPtr raw_;
  Aead writeA_;
  Aead readA_;
  AsyncLock wmu_;
  uint64_t wseq_ = 0;
  uint64_t rseq_ = 0;
  AsyncLock rmu_;
  bool closed_ = false;
  std::shared_ptr<asio::steady_timer> coverTimer_;
  // The cover loop. Between frames it holds the connection only weakly: dropping the connection
  // ends it too.
  TaskScope tasks_;
  // Write side: frames (length field, record header, payload, tag) are sealed in place here.
  std::vector<uint8_t> wbuf_;
  // Read side: bytes from raw; frames are opened in place, and the unread payload (rbuf) is the
  // range [rpos_, rpos_ + rlen_). A new frame is read only when it is empty, so compaction in
  // fill never moves unread payload.
  std::vector<uint8_t> in_;
  std::size_t inPos_ = 0, inEnd_ = 0;
  std::size_t rpos_ = 0, rlen_ = 0;
};

Error badAddress(const std::string& addr, std::string_view why) {
  return Error(fmt::format("dial tcp: address {}: {}", addr, why));
}

}  // namespace

KeyPair generateKeyPair() {
  KeyPair kp;
  randomBytes(kp.priv);
  kp.priv[0] &= 248;
  kp.priv[31] &= 127;
  kp.priv[31] |= 64;
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.priv.data(), kp.priv.size()));
  std::size_t len = kp.pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), kp.pub.data(), &len) != 1 || len != kp.pub.size()) {
    std::abort();  // cannot happen with a 32-byte key; going on would mean a broken key
  }
  return kp;
}

Result<Keys> derive(std::span<const uint8_t, kKeySize> priv, std::span<const uint8_t, kKeySize> peerPub) {
  std::array<uint8_t, kKeySize> secret{};
  bool ok = false;
  {
    PkeyPtr me(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size()));
    if (me && peer) {
      std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(me.get(), nullptr));
      std::size_t len = secret.size();
      ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
           EVP_PKEY_derive(ctx.get(), secret.data(), &len) == 1 && len == secret.size();
    }
    ERR_clear_error();
  }
  // A low-order peer point gives the all-zero secret; OpenSSL refuses it, and so do we.
  if (ok && std::all_of(secret.begin(), secret.end(), [](uint8_t b) { return b == 0; })) ok = false;
  if (!ok) { return wrap("obfs: bad X25519: ", Error("x25519: peer public key gives no valid shared secret")); }
  Keys keys;
  if (!hkdfSha3(secret, kInfoA, keys.a) || !hkdfSha3(secret, kInfoB, keys.b)) {
    ERR_clear_error();
    return Error("obfs: hkdf failed");
  }
  return keys;
}

ConnPtr makeConn(varkel::ConnPtr raw, const Keys& keys, Side side, const Options& opts) {
  auto c = std::make_shared<ConnImpl>(std::move(raw), keys, side);
  if (opts.cover) c->startCover(opts);
  return c;
}

Task<Result<ConnPtr>> clientHandshake(varkel::ConnPtr raw, Options opts) {
  KeyPair kp = generateKeyPair();
  IoResult w = co_await raw->write(kp.pub);
  if (!w.ok()) co_return w.err;
  std::array<uint8_t, kKeySize> peer{};
  Error err = co_await readFull(*raw, peer);
  if (err) co_return err;
  auto keys = derive(kp.priv, peer);
  if (!keys) co_return keys.error();
  co_return makeConn(std::move(raw), *keys, Side::kClient, opts);
}

namespace {

// The bridge's half: the client speaks first, then we answer with our key.
Task<Result<ConnPtr>> bridgeHandshake(varkel::ConnPtr raw, Options opts) {
  std::array<uint8_t, kKeySize> peer{};
  Error err = co_await readFull(*raw, peer);
  if (err) co_return err;
  KeyPair kp = generateKeyPair();
  IoResult w = co_await raw->write(kp.pub);
  if (!w.ok()) co_return w.err;
  auto keys = derive(kp.priv, peer);
  if (!keys) co_return keys.error();
  co_return makeConn(std::move(raw), *keys, Side::kBridge, opts);
}

}  // namespace

Task<Result<ConnPtr>> dialWithLocal(std::string addr, std::string localIP, std::chrono::steady_clock::duration limit,
                                    Options opts) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) co_return badAddress(addr, "missing port in address");
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || ptr != portText.data() + portText.size() || portText.empty()) {
    co_return badAddress(addr, "invalid port");
  }

  DialOptions dopts;
  dopts.timeout = limit;
  dopts.bindIP = localIP;
  dopts.control = opts.control;
  auto tcp = co_await dialTCP(host, port, dopts);
  if (!tcp) co_return tcp.error();
  varkel::ConnPtr raw = tcp.value();

  raw->setDeadline(Clock::now() + limit);
  auto conn = co_await clientHandshake(raw, opts);
  if (!conn) {
    co_await raw->close();
    co_return conn.error();
  }
  raw->setDeadline(kNoDeadline);
  co_return conn;
}

Task<Result<ConnPtr>> acceptBridge(varkel::ConnPtr raw, std::chrono::steady_clock::duration limit, Options opts) {
  raw->setDeadline(Clock::now() + limit);
  auto conn = co_await bridgeHandshake(raw, opts);
  if (!conn) {
    co_await raw->close();
    co_return conn.error();
  }
  raw->setDeadline(kNoDeadline);
  co_return conn;
}

}  // namespace varkel::obfs
