#include "lib/vmess/codec.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/base/gofmt.h"
#include "lib/base/text.h"

namespace varkel::vmess::detail {

namespace {

// A byte value shown as the code point of the same number, the form the hex errors print:
// U+0067 'g'. The quoted character follows only when printable (ASCII, or Latin-1 as UTF-8).
std::string runeText(uint8_t b) {
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", b);
  std::string out = code;
  if (b >= 0x20 && b < 0x7F) {
    out += " '";
    out += static_cast<char>(b);
    out += "'";
  } else if (b >= 0xA1 && b != 0xAD) {  // printable Latin-1, written as UTF-8
    out += " '";
    out += static_cast<char>(0xC0 | (b >> 6));
    out += static_cast<char>(0x80 | (b & 0x3F));
    out += "'";
  }
  return out;
}

// Hexadecimal text (either case) to bytes. Errors: "encoding/hex: invalid byte: U+0067 'g'" for
// the first byte that is not a hex digit, else "encoding/hex: odd length hex string" when one
// digit is left over; users see them inside "vmess: invalid uuid" errors.
Result<Bytes> goHexDecode(std::string_view s) {
  Bytes out;
  out.reserve(s.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = text::hexVal(s[i]);
    if (hi < 0) return Error("encoding/hex: invalid byte: " + runeText(uint8_t(s[i])));
    int lo = text::hexVal(s[i + 1]);
    if (lo < 0) return Error("encoding/hex: invalid byte: " + runeText(uint8_t(s[i + 1])));
    out.push_back(uint8_t(hi << 4 | lo));
  }
  if (i < s.size()) {
    if (text::hexVal(s[i]) < 0) return Error("encoding/hex: invalid byte: " + runeText(uint8_t(s[i])));
    return Error("encoding/hex: odd length hex string");
  }
  return out;
}

Error addrError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

const EVP_CIPHER* aeadCipher(Aead::Kind kind) {
  // Fetched once: an implicit fetch on every context would cost a lock and a lookup.
  static EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return kind == Aead::Kind::kAes128Gcm ? gcm : chacha;
}

// The header's block ciphers, fetched once for the same reason: every connection uses them.
const EVP_CIPHER* aes128Ecb() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return c;
}
const EVP_CIPHER* aes128Cfb128() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
  return c;
}

using Digest = std::array<uint8_t, 32>;

// One link of the derivation chain: level 0 is HMAC-SHA256 keyed with "VMess AEAD KDF"; level i
// is HMAC built on level i-1 as its hash, keyed with path[i-1]. Messages come in pieces so the
// pads need not be copied in front of them by every caller.
Digest kdfHash(std::span<const ByteSpan> path, std::size_t level, std::span<const ByteSpan> msg) {
  if (level == 0) {
    static constexpr std::string_view kRoot = "VMess AEAD KDF";
    Bytes joined;
    for (auto m : msg) joined.insert(joined.end(), m.begin(), m.end());
    Digest out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), kRoot.data(), int(kRoot.size()), joined.data(), joined.size(), out.data(), &len);
    return out;
  }
  constexpr std::size_t kBlock = 64;  // SHA-256's block size, inherited by every link
  uint8_t key[kBlock] = {};
  ByteSpan k = path[level - 1];
  if (k.size() > kBlock) {
    Digest hk = kdfHash(path, level - 1, std::span<const ByteSpan>(&k, 1));
    std::memcpy(key, hk.data(), hk.size());
  } else {
    std::memcpy(key, k.data(), k.size());
  }
  uint8_t ipad[kBlock], opad[kBlock];
  for (std::size_t i = 0; i < kBlock; i++) {
    ipad[i] = key[i] ^ 0x36;
    opad[i] = key[i] ^ 0x5c;
  }
  std::vector<ByteSpan> innerMsg;
  innerMsg.reserve(msg.size() + 1);
  innerMsg.push_back(ByteSpan(ipad, kBlock));
  innerMsg.insert(innerMsg.end(), msg.begin(), msg.end());
  Digest inner = kdfHash(path, level - 1, innerMsg);
  ByteSpan outerMsg[2] = {ByteSpan(opad, kBlock), ByteSpan(inner)};
  return kdfHash(path, level - 1, outerMsg);
}

// The first 12 bytes of the derived value, the nonce length both AEAD ciphers here work with.
std::array<uint8_t, 12> kdf12(ByteSpan key, std::initializer_list<ByteSpan> path) {
  auto full = kdf(key, path);
  std::array<uint8_t, 12> out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

ByteSpan label(std::string_view s) { return asBytes(s); }

const Error& authFailed() {
  static const Error e("cipher: message authentication failed");
  return e;
}

}  // namespace

// ---- names and addresses ----------------------------------------------------------------------

Result<uint8_t> securityByte(std::string_view name) {
  std::string n = text::asciiLower(name);
  if (n.empty() || n == "auto" || n == "chacha20" || n == "chacha20-poly1305") return kSecChacha20Poly1305;
  if (n == "aes-128-gcm") return kSecAes128Gcm;
  if (n == "none" || n == "zero") return kSecNone;
  return Error("vmess: unknown security " + goQuote(name));
}

Result<Key16> parseUUID(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != '-') digits += c;
  }
  auto raw = goHexDecode(digits);
  if (!raw.ok()) return wrap("vmess: invalid uuid " + goQuote(text) + ": ", raw.error());
  if (raw->size() != 16) return Error("vmess: invalid uuid length " + std::to_string(raw->size()));
  Key16 out;
  std::memcpy(out.data(), raw->data(), 16);
  return out;
}

Result<SplitAddr> splitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrError(hp, kMissingPort);
  SplitAddr out;
  std::size_t j = 0, k = 0;
  if (hp[0] == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrError(hp, kMissingPort);
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrError(hp, kTooManyColons);
      return addrError(hp, kMissingPort);
    }
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos) return addrError(hp, kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return addrError(hp, "unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return addrError(hp, "unexpected ']' in address");
  out.port = std::string(hp.substr(i + 1));
  return out;
}

Result<uint16_t> parsePort(std::string_view port) {
  auto fail = [&](const char* why) { return Error("strconv.ParseUint: parsing " + goQuote(port) + ": " + why); };
  if (port.empty()) return fail("invalid syntax");
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    v = v * 10 + uint32_t(c - '0');
    if (v > 65535) return fail("value out of range");
  }
  return static_cast<uint16_t>(v);
}

Result<Target> parseAddr(std::string_view target) {
  auto hp = splitHostPort(target);
  if (!hp.ok()) return hp.error();
  auto port = parsePort(hp->port);
  if (!port.ok()) return port.error();
  Target t;
  t.port = *port;
  const std::string& host = hp->host;
  // Zones ("fe80::1%eth0") are not IP literals to the server; they travel as names.
  if (host.find('%') == std::string::npos) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(host, ec);
    if (!ec) {
      if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
      }
      if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        t.atyp = 1;
        t.addr.assign(b.begin(), b.end());
      } else {
        auto b = ip.to_v6().to_bytes();
        t.atyp = 3;
        t.addr.assign(b.begin(), b.end());
      }
      return t;
    }
  }
  if (host.size() >= 256) return Error("vmess: host too long");
  t.atyp = 2;
  t.addr.reserve(host.size() + 1);
  t.addr.push_back(uint8_t(host.size()));
  t.addr.insert(t.addr.end(), host.begin(), host.end());
  return t;
}

// ---- primitives -------------------------------------------------------------------------------

std::array<uint8_t, 32> kdf(ByteSpan key, std::initializer_list<ByteSpan> path) {
  std::vector<ByteSpan> p(path);
  return kdfHash(p, p.size(), std::span<const ByteSpan>(&key, 1));
}

Key16 kdf16(ByteSpan key, std::initializer_list<ByteSpan> path) {
  auto full = kdf(key, path);
  Key16 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

std::array<uint8_t, 16> md5(ByteSpan data) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::array<uint8_t, 32> sha256(ByteSpan data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

uint32_t fnv1a32(ByteSpan data) {
  uint32_t h = 0x811C9DC5u;
  for (uint8_t b : data) {
    // XOR before multiply is what makes this FNV-1a. The product wraps modulo 2^32 by design, and
    // empty input returns the starting value.
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

uint32_t crc32IEEE(ByteSpan data) {
  return static_cast<uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

Key16 cmdKey(const Key16& uuid) {
  static constexpr std::string_view kSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  uint8_t buf[16 + kSalt.size()];
  std::memcpy(buf, uuid.data(), 16);
  std::memcpy(buf + 16, kSalt.data(), kSalt.size());
  return md5(ByteSpan(buf, sizeof buf));
}

std::array<uint8_t, 32> chachaKey(const Key16& k) {
  auto first = md5(k);
  auto second = md5(first);
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), first.data(), 16);
  std::memcpy(out.data() + 16, second.data(), 16);
  return out;
}

Aead::Aead(Kind kind, ByteSpan key) : kind_(kind) {
  keyLen_ = std::min(key.size(), key_.size());
  std::memcpy(key_.data(), key.data(), keyLen_);
}

// Assignment frees enc_ and dec_ first, so both must already be null when this body runs.
Aead::Aead(Aead&& o) noexcept { *this = std::move(o); }

Aead& Aead::operator=(Aead&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    kind_ = o.kind_;
    key_ = o.key_;
    keyLen_ = o.keyLen_;
    enc_ = std::exchange(o.enc_, nullptr);
    dec_ = std::exchange(o.dec_, nullptr);
    o.keyLen_ = 0;
  }
  return *this;
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  // Wipes the key copy; OPENSSL_cleanse is used because a plain memset before destruction may be
  // optimised away.
  OPENSSL_cleanse(key_.data(), key_.size());
}

EVP_CIPHER_CTX* Aead::context(bool encrypt) {
  EVP_CIPHER_CTX*& c = encrypt ? enc_ : dec_;
  if (c || keyLen_ == 0) return c;
  c = EVP_CIPHER_CTX_new();
  if (!c) return nullptr;
  if (EVP_CipherInit_ex(c, aeadCipher(kind_), nullptr, key_.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    c = nullptr;
  }
  return c;
}

// out needs room for in.size() + kTagSize bytes: the ciphertext is as long as the input and the
// tag follows it. A nonce must not repeat under the same key.
bool Aead::seal(const uint8_t* nonce12, ByteSpan in, uint8_t* out, ByteSpan aad) {
  EVP_CIPHER_CTX* c = context(true);
  if (!c) return false;
  int len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce12, 1) != 1) return false;
  // A null output pointer tells OpenSSL that these bytes are authenticated only, not encrypted.
  // They have to go in before the payload.
  if (!aad.empty() && EVP_CipherUpdate(c, nullptr, &len, aad.data(), int(aad.size())) != 1) return false;
  if (!in.empty() && EVP_CipherUpdate(c, out, &len, in.data(), int(in.size())) != 1) return false;
  if (EVP_CipherFinal_ex(c, out + in.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + in.size()) == 1;
}

bool Aead::open(const uint8_t* nonce12, ByteSpan in, uint8_t* out, ByteSpan aad) {
  if (in.size() < kTagSize) return false;
  EVP_CIPHER_CTX* c = context(false);
  if (!c) return false;
  std::size_t n = in.size() - kTagSize;
  int len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce12, 0) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(c, nullptr, &len, aad.data(), int(aad.size())) != 1) return false;
  if (n > 0 && EVP_CipherUpdate(c, out, &len, in.data(), int(n)) != 1) return false;
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), const_cast<uint8_t*>(in.data() + n)) != 1) {
    return false;
  }
  // Plaintext was already written to out before this check, so on false the caller must discard
  // it.
  return EVP_CipherFinal_ex(c, out + n, &len) == 1;
}

void aes128Cfb(const Key16& key, const Key16& iv, ByteSpan in, uint8_t* out, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_CipherInit_ex(c, aes128Cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CipherUpdate(c, out, &len, in.data(), int(in.size()));
  EVP_CIPHER_CTX_free(c);
}

// ---- request side -----------------------------------------------------------------------------

SessionKeys deriveSession(uint8_t sec, bool aead, const Key16& reqKey, const Key16& reqIV, uint8_t respV) {
  SessionKeys s;
  s.sec = sec;
  s.aead = aead;
  s.reqKey = reqKey;
  s.reqIV = reqIV;
  s.respV = respV;
  if (aead) {
    auto k = sha256(reqKey), iv = sha256(reqIV);
    std::memcpy(s.respKey.data(), k.data(), 16);
    std::memcpy(s.respIV.data(), iv.data(), 16);
  } else {
    s.respKey = md5(reqKey);
    s.respIV = md5(reqIV);
  }
  return s;
}

Bytes marshalRequestHeader(const SessionKeys& s, const Target& t, uint8_t paddingLen, uint8_t command) {
  paddingLen &= 0x0F;
  Bytes h;
  h.reserve(41 + t.addr.size() + paddingLen + 4);
  h.push_back(1);  // version
  h.insert(h.end(), s.reqIV.begin(), s.reqIV.end());
  h.insert(h.end(), s.reqKey.begin(), s.reqKey.end());
  h.push_back(s.respV);
  h.push_back(kRequestOptions);
  h.push_back(uint8_t(paddingLen << 4 | (s.sec & 0x0F)));
  h.push_back(0);  // reserved
  h.push_back(command);
  h.push_back(uint8_t(t.port >> 8));
  h.push_back(uint8_t(t.port));
  h.push_back(t.atyp);
  h.insert(h.end(), t.addr.begin(), t.addr.end());
  std::size_t at = h.size();
  h.resize(at + paddingLen);
  randomBytes(MutableByteSpan(h.data() + at, paddingLen));
  uint32_t sum = fnv1a32(h);
  h.resize(h.size() + 4);
  putBe32(h.data() + h.size() - 4, sum);
  return h;
}

std::array<uint8_t, 16> createAuthID(const Key16& cmd, uint64_t now) {
  uint8_t plain[16];
  putBe64(plain, now);
  randomBytes(MutableByteSpan(plain + 8, 4));
  putBe32(plain + 12, crc32IEEE(ByteSpan(plain, 12)));
  Key16 key = kdf16(cmd, {label("AES Auth ID Encryption")});
  std::array<uint8_t, 16> out{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, aes128Ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &len, plain, 16);
  EVP_CIPHER_CTX_free(c);
  return out;
}

Result<Bytes> sealAEADHeader(ByteSpan header, uint64_t now, const Key16& cmd) {
  auto auth = createAuthID(cmd, now);
  uint8_t nonce[8];
  randomBytes(nonce);
  ByteSpan a(auth), n(nonce, 8);

  Bytes out(16 + 18 + 8 + header.size() + kTagSize);
  std::memcpy(out.data(), auth.data(), 16);
  uint8_t lenField[2];
  putBe16(lenField, uint16_t(header.size()));
  Aead lenAEAD(Aead::Kind::kAes128Gcm, kdf16(cmd, {label("VMess Header AEAD Key_Length"), a, n}));
  auto lenNonce = kdf12(cmd, {label("VMess Header AEAD Nonce_Length"), a, n});
  if (!lenAEAD.seal(lenNonce.data(), ByteSpan(lenField, 2), out.data() + 16, a)) {
    return Error("vmess: seal header: openssl: AES-128-GCM seal failed");
  }
  std::memcpy(out.data() + 34, nonce, 8);
  Aead hdrAEAD(Aead::Kind::kAes128Gcm, kdf16(cmd, {label("VMess Header AEAD Key"), a, n}));
  auto hdrNonce = kdf12(cmd, {label("VMess Header AEAD Nonce"), a, n});
  if (!hdrAEAD.seal(hdrNonce.data(), header, out.data() + 42, a)) {
    return Error("vmess: seal header: openssl: AES-128-GCM seal failed");
  }
  return out;
}

Key16 legacyTimeIV(uint64_t now) {
  uint8_t buf[32];
  for (std::size_t i = 0; i < 4; i++) putBe64(buf + 8 * i, now);
  return md5(ByteSpan(buf, sizeof buf));
}

Bytes sealLegacyHeader(ByteSpan header, uint64_t now, const Key16& uuid, const Key16& cmd) {
  Bytes out(16 + header.size());
  uint8_t ts[8];
  putBe64(ts, now);
  unsigned int len = 0;
  HMAC(EVP_md5(), uuid.data(), int(uuid.size()), ts, sizeof ts, out.data(), &len);
  aes128Cfb(cmd, legacyTimeIV(now), header, out.data() + 16, true);
  return out;
}

ChunkSealer::ChunkSealer(uint8_t sec, const Key16& key, const Key16& iv) : mask_(iv) {
  std::memcpy(nonce_.data() + 2, iv.data() + 2, 10);
  if (sec == kSecAes128Gcm) {
    aead_ = Aead(Aead::Kind::kAes128Gcm, key);
  } else if (sec == kSecChacha20Poly1305) {
    aead_ = Aead(Aead::Kind::kChacha20Poly1305, chachaKey(key));
  }
}

std::size_t ChunkSealer::seal(ByteSpan payload, uint8_t* out) {
  uint16_t mask = mask_.next();
  std::size_t len = payload.size() + overhead();
  putBe16(out, uint16_t(len) ^ mask);
  if (aead_) {
    putBe16(nonce_.data(), count_++);
    if (!aead_.seal(nonce_.data(), payload, out + 2)) return 0;
  } else if (!payload.empty()) {
    std::memcpy(out + 2, payload.data(), payload.size());
  }
  return 2 + len;
}

// ---- response side ----------------------------------------------------------------------------

struct Decoder::State {
  // A response starts at kHeadLen then kHeadBody, or at kLegacyHead, and afterwards alternates
  // between kChunkLen and kChunkBody. A stage runs only once all of its unit bytes are buffered.
  enum class Stage { kHeadLen, kHeadBody, kLegacyHead, kChunkLen, kChunkBody };

  State(uint8_t s, const Key16& key, const Key16& iv) : sec(s), mask(iv) {
    std::memcpy(nonce.data() + 2, iv.data() + 2, 10);
    if (s == kSecAes128Gcm) {
      aead = Aead(Aead::Kind::kAes128Gcm, key);
    } else if (s == kSecChacha20Poly1305) {
      aead = Aead(Aead::Kind::kChacha20Poly1305, chachaKey(key));
    }
  }

  Stage stage = Stage::kChunkLen;
  std::size_t unit = 2;  // bytes the current stage waits for
  bool headerDone = true;
  SessionKeys keys;  // for the response header

  uint8_t sec;
  Shake128 mask;
  Aead aead;
  std::array<uint8_t, 12> nonce{};
  uint16_t count = 0;

  // Input: [begin, end) of a pooled block, held while it has bytes. Every unit fits a block.
  PooledBlock in;
  std::size_t begin = 0, end = 0;
  static constexpr std::size_t kCap = kBlockSize;

  // An opened chunk that did not fit the caller's buffer, freed once drained.
  std::unique_ptr<uint8_t[]> plain;
  // The part of plain not yet handed out is [pbegin, pend); equal values mean nothing is pending.
  std::size_t pbegin = 0, pend = 0;

  Error err;  // sticky

  std::size_t overhead() const { return aead ? kTagSize : 0; }
  // Only the offset moves. The bytes stay in place, so a pointer taken before the call can still
  // be read afterwards.
  void consume(std::size_t n) { begin += n; }

  Error decodeHeader(uint8_t* p) {
    ByteSpan plainHdr;
    if (stage == Stage::kHeadLen) {
      auto key = kdf16(keys.respKey, {label("AEAD Resp Header Len Key")});
      auto iv = kdf12(keys.respIV, {label("AEAD Resp Header Len IV")});
      uint8_t lenField[2];
      if (!Aead(Aead::Kind::kAes128Gcm, key).open(iv.data(), ByteSpan(p, 18), lenField)) {
        return wrap("vmess: read response header: ", authFailed());
      }
      consume(18);
      stage = Stage::kHeadBody;
      unit = std::size_t(getBe16(lenField)) + kTagSize;
      return Error();
    }
    if (stage == Stage::kHeadBody) {
      auto key = kdf16(keys.respKey, {label("AEAD Resp Header Key")});
      auto iv = kdf12(keys.respIV, {label("AEAD Resp Header IV")});
      std::size_t n = unit - kTagSize;
      // Opened in place: these input bytes are consumed either way.
      if (!Aead(Aead::Kind::kAes128Gcm, key).open(iv.data(), ByteSpan(p, unit), p)) {
        return wrap("vmess: read response header: ", authFailed());
      }
      consume(unit);
      if (n < 4) return Error("vmess: short response header");
      plainHdr = ByteSpan(p, n);
    } else {  // kLegacyHead
      aes128Cfb(keys.respKey, keys.respIV, ByteSpan(p, 4), p, false);
      consume(4);
      plainHdr = ByteSpan(p, 4);
    }
    if (plainHdr[0] != keys.respV) return Error("vmess: unexpected response header");
    if (plainHdr[2] != 0) return Error("vmess: dynamic port not supported");
    headerDone = true;
    stage = Stage::kChunkLen;
    unit = 2;
    return Error();
  }

  // Reads the masked length at p and moves on to the chunk's body. The length is checked before
  // its body is waited for, so a broken server never makes us buffer more than one chunk.
  Error chunkLength(const uint8_t* p) {
    std::size_t len = getBe16(p) ^ mask.next();
    consume(2);
    if (aead) {
      if (len == kTagSize) return Error(kEOF);
      if (len < kTagSize) return Error("vmess: bad chunk size " + std::to_string(len));
      if (len > kMaxChunkPayload + kTagSize) return Error("vmess: oversized chunk " + std::to_string(len));
    } else {
      if (len == 0) return Error(kEOF);
      if (len > kMaxChunkPayload) return Error("vmess: oversized chunk " + std::to_string(len));
    }
    stage = Stage::kChunkBody;
    unit = len;
    return Error();
  }

  void chunkDone() {
    consume(unit);
    stage = Stage::kChunkLen;
    unit = 2;
  }

  // Opens the chunk body at p (unit bytes) into dst.
  Error openChunk(uint8_t* p, uint8_t* dst) {
    if (!aead) {
      std::memcpy(dst, p, unit);
      return Error();
    }
    putBe16(nonce.data(), count++);
    if (!aead.open(nonce.data(), ByteSpan(p, unit), dst)) return wrap("vmess: chunk decrypt: ", authFailed());
    return Error();
  }
};

Decoder::Decoder(std::unique_ptr<State> st) : st_(std::move(st)) {}

Decoder::Decoder(uint8_t sec, const Key16& key, const Key16& iv) : st_(std::make_unique<State>(sec, key, iv)) {}

Decoder Decoder::forResponse(const SessionKeys& s) {
  auto st = std::make_unique<State>(s.sec, s.respKey, s.respIV);
  st->keys = s;
  st->headerDone = false;
  st->stage = s.aead ? State::Stage::kHeadLen : State::Stage::kLegacyHead;
  st->unit = s.aead ? 18 : 4;
  return Decoder(std::move(st));
}

// Defaulted here rather than in the header because State is complete only in this file. A
// moved-from Decoder has no state and may only be assigned to or destroyed.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

bool Decoder::headerDone() const { return st_->headerDone; }

MutableByteSpan Decoder::space() {
  State& s = *st_;
  s.in.acquire();
  std::size_t buffered = s.end - s.begin;
  if (buffered == 0) {
    s.begin = s.end = 0;
  } else if (s.begin > 0 && (s.kCap - s.end < s.kCap / 2 || s.kCap - s.end < s.unit - std::min(s.unit, buffered))) {
    // What is left after decoding is less than one unit: moving it to the front is cheaper than
    // a short read.
    std::memmove(s.in.data(), s.in.data() + s.begin, buffered);
    s.begin = 0;
    s.end = buffered;
  }
  return MutableByteSpan(s.in.data() + s.end, s.kCap - s.end);
}

void Decoder::commit(std::size_t n) {
  State& s = *st_;
  if (!s.in) return;
  s.end += std::min(n, s.kCap - s.end);
}

bool Decoder::needsInput() const {
  const State& s = *st_;
  return s.pend == s.pbegin && !s.err && s.end - s.begin < s.unit;
}

void Decoder::release() {
  State& s = *st_;
  // Gives the block back only when it holds nothing unread, so an idle connection need not keep
  // one. The next space call acquires a block again.
  if (s.end == s.begin) {
    s.in.reset();
    s.begin = s.end = 0;
  }
}

bool Decoder::holdsBuffers() const { return bool(st_->in) || st_->plain != nullptr; }

Decoder::Out Decoder::decode(MutableByteSpan out) {
  State& s = *st_;
  if (out.empty()) return Out{0, s.err};
  if (s.pend > s.pbegin) {
    std::size_t k = std::min(out.size(), s.pend - s.pbegin);
    std::memcpy(out.data(), s.plain.get() + s.pbegin, k);
    s.pbegin += k;
    if (s.pbegin == s.pend) {
      s.plain.reset();
      s.pbegin = s.pend = 0;
    }
    return Out{k, Error()};
  }
  if (s.err) return Out{0, s.err};

  std::size_t n = 0;
  auto fail = [&](Error e) {
    s.err = std::move(e);
    return n > 0 ? Out{n, Error()} : Out{0, s.err};
  };
  while (s.end - s.begin >= s.unit) {
    uint8_t* p = s.in.data() + s.begin;
    switch (s.stage) {
      case State::Stage::kHeadLen:
      case State::Stage::kHeadBody:
      case State::Stage::kLegacyHead:
        if (Error e = s.decodeHeader(p)) return fail(std::move(e));
        break;
      case State::Stage::kChunkLen:
        if (Error e = s.chunkLength(p)) return fail(std::move(e));
        break;
      case State::Stage::kChunkBody: {
        std::size_t m = s.unit - s.overhead();
        if (out.size() - n >= m) {
          if (Error e = s.openChunk(p, out.data() + n)) return fail(std::move(e));
          n += m;
        } else if (n == 0) {
          if (!s.plain) s.plain = std::make_unique<uint8_t[]>(kMaxChunkPayload);
          if (Error e = s.openChunk(p, s.plain.get())) return fail(std::move(e));
          std::size_t k = out.size();
          std::memcpy(out.data(), s.plain.get(), k);
          s.pbegin = k;
          s.pend = m;
          n = k;
        } else {
          return Out{n, Error()};
        }
        s.chunkDone();
        if (s.pend > s.pbegin) return Out{n, Error()};
        break;
      }
    }
  }
  return Out{n, Error()};
}

Decoder::Packet Decoder::decodePacket(MutableByteSpan out) {
  State& s = *st_;
  if (s.err) return Packet{0, s.err};
  auto fail = [&](Error e) {
    s.err = std::move(e);
    return Packet{0, s.err};
  };
  while (s.end - s.begin >= s.unit) {
    uint8_t* p = s.in.data() + s.begin;
    switch (s.stage) {
      case State::Stage::kHeadLen:
      case State::Stage::kHeadBody:
      case State::Stage::kLegacyHead:
        if (Error e = s.decodeHeader(p)) return fail(std::move(e));
        break;
      case State::Stage::kChunkLen:
        if (Error e = s.chunkLength(p)) return fail(std::move(e));
        break;
      case State::Stage::kChunkBody: {
        // Never empty here: an empty chunk is the end of the stream.
        std::size_t m = s.unit - s.overhead();
        bool fits = m <= out.size();
        uint8_t* dst = out.data();
        if (!fits) {
          if (!s.plain) s.plain = std::make_unique<uint8_t[]>(kMaxChunkPayload);
          dst = s.plain.get();
        }
        Error e = s.openChunk(p, dst);
        if (!fits) s.plain.reset();
        if (e) return fail(std::move(e));
        s.chunkDone();
        return Packet{m, Error(), !fits};
      }
    }
  }
  return Packet{};
}

Error Decoder::endOfInput() const {
  const State& s = *st_;
  return s.end == s.begin ? Error(kEOF) : Error(kUnexpectedEOF);
}

}  // namespace varkel::vmess::detail
