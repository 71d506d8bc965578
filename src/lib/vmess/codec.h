// The VMess wire format without sockets: names and addresses, the key derivation, the request
// header (AEAD and legacy), the chunk sealer and the decoder of the server's answer.
//
// Internal to the vmess library (vmess.h is its API). It lives in a header of its own so that the
// connection, the tests, the fuzzer and the benchmark drive exactly the same code from bytes.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/buffer_pool.h"
#include "lib/base/bytes.h"
#include "lib/base/error.h"

namespace varkel::vmess::detail {

using Key16 = std::array<uint8_t, 16>;

// Security bytes of the request header.
inline constexpr uint8_t kSecAes128Gcm = 3;
inline constexpr uint8_t kSecChacha20Poly1305 = 4;
inline constexpr uint8_t kSecNone = 5;

// Request commands.
inline constexpr uint8_t kCmdTcp = 1;
inline constexpr uint8_t kCmdUdp = 2;

// Chunk stream (0x01) plus chunk length masking (0x04).
inline constexpr uint8_t kRequestOptions = 5;
inline constexpr std::size_t kMaxChunkPayload = 8192;
inline constexpr std::size_t kTagSize = 16;
// Largest chunk on the wire: length field, payload, tag.
inline constexpr std::size_t kMaxChunkWire = 2 + kMaxChunkPayload + kTagSize;

// ---- buffers ----------------------------------------------------------------------------------

// A connection holds its wire buffers only while data moves: the decoder's input while it has
// unread bytes, the writer's sealing buffer for one write. They come from a per-thread pool of
// blocks of one size, sixteen full chunks on the wire (so a busy connection moves about 128 KiB
// per system call), which also holds the largest response header (65535 + 16 bytes).
inline constexpr std::size_t kBlockSize = 16 * kMaxChunkWire;

using BlockPool = BufferPool<kBlockSize, 32>;
using PooledBlock = PooledBuffer<BlockPool>;

// Free blocks in the calling thread's pool (for tests).
inline std::size_t pooledBlocksIdle() { return BlockPool::local().idle(); }

// "" / "auto" / "chacha20" / "chacha20-poly1305" → 4, "aes-128-gcm" → 3, "none" / "zero" → 5,
// compared without regard to case.
Result<uint8_t> securityByte(std::string_view name);

// 32 hexadecimal digits, dashes anywhere are dropped.
Result<Key16> parseUUID(std::string_view text);

// Destination of the request header.
struct Target {
  uint8_t atyp = 0;  // 1 IPv4, 2 domain name, 3 IPv6
  Bytes addr;        // as sent: 4 bytes, length byte + name, or 16 bytes
  uint16_t port = 0;
};
// host:port (IPv6 hosts in brackets). Errors are the causes that Dial wraps in "bad target".
Result<Target> parseAddr(std::string_view target);

// host:port split at the last colon; only a bracketed host may hold colons (the brackets are
// removed). Errors read "address ADDR: <why>": a missing port, too many colons, a missing ']', an
// unexpected '[' or ']'.
struct SplitAddr {
  std::string host;
  std::string port;
};
Result<SplitAddr> splitHostPort(std::string_view hostport);
// A decimal port 0..65535. Errors: "strconv.ParseUint: parsing "PORT": invalid syntax" (empty or
// not all digits) or "...: value out of range" (above 65535), shown inside "bad target" errors.
Result<uint16_t> parsePort(std::string_view port);

// ---- primitives -----------------------------------------------------------------------------

// SHAKE128 as an endless stream: absorbs a seed once, squeezes as often as asked. OpenSSL 3.0's
// XOF can only be finalised once, so the sponge is kept here.
class Shake128 {
 public:
  explicit Shake128(ByteSpan seed);
  void squeeze(MutableByteSpan out);
  // The next two output bytes as a big-endian number (a chunk length mask).
  uint16_t next();

 private:
  void permute();
  uint64_t st_[25] = {};
  std::size_t pos_ = 0;  // bytes of the current output block already handed out
};

// VMess's AEAD key derivation: nested HMAC-SHA256 rooted at "VMess AEAD KDF", one link per path
// element, applied to key.
std::array<uint8_t, 32> kdf(ByteSpan key, std::initializer_list<ByteSpan> path);
Key16 kdf16(ByteSpan key, std::initializer_list<ByteSpan> path);

std::array<uint8_t, 16> md5(ByteSpan data);
std::array<uint8_t, 32> sha256(ByteSpan data);
uint32_t fnv1a32(ByteSpan data);
uint32_t crc32IEEE(ByteSpan data);

// MD5(uuid ‖ "c48619fe-8f02-49e0-b9e9-edf763e17e21"): the key of the request header.
Key16 cmdKey(const Key16& uuid);
// The 32-byte ChaCha20-Poly1305 key of a 16-byte body key: MD5(k) ‖ MD5(MD5(k)).
std::array<uint8_t, 32> chachaKey(const Key16& k);

// An AEAD with its key set once; every seal/open only sets the nonce, so one context serves a
// whole connection direction.
class Aead {
 public:
  enum class Kind { kAes128Gcm, kChacha20Poly1305 };
  Aead() = default;
  Aead(Kind kind, ByteSpan key);
  Aead(Aead&& o) noexcept;
  Aead& operator=(Aead&& o) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  explicit operator bool() const { return keyLen_ != 0; }
  // out receives in.size() + 16 bytes (ciphertext then tag). out may equal in.
  bool seal(const uint8_t* nonce12, ByteSpan in, uint8_t* out, ByteSpan aad = {});
  // in holds ciphertext and tag (at least 16 bytes); out receives in.size() - 16 bytes. On
  // failure out holds garbage and false is returned.
  bool open(const uint8_t* nonce12, ByteSpan in, uint8_t* out, ByteSpan aad = {});

 private:
  EVP_CIPHER_CTX* context(bool encrypt);
  Kind kind_ = Kind::kAes128Gcm;
  std::array<uint8_t, 32> key_{};
  std::size_t keyLen_ = 0;  // 0: no AEAD
  // Made on first use: a connection direction only ever seals or only ever opens.
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// AES-128 in CFB mode with a full-block feedback register, for the legacy header.
void aes128Cfb(const Key16& key, const Key16& iv, ByteSpan in, uint8_t* out, bool encrypt);

// ---- request side ---------------------------------------------------------------------------

// Everything one connection derives from its random request key, IV and response byte.
struct SessionKeys {
  uint8_t sec = kSecChacha20Poly1305;
  bool aead = true;
  Key16 reqKey{}, reqIV{}, respKey{}, respIV{};
  uint8_t respV = 0;
};
// Response key and IV: first 16 bytes of SHA-256 (AEAD header) or MD5 (legacy) of the request's.
SessionKeys deriveSession(uint8_t sec, bool aead, const Key16& reqKey, const Key16& reqIV, uint8_t respV);

// The plaintext request header: version, IV, key, response byte, options, padding and security,
// command (TCP or UDP), port, address, padding (paddingLen random bytes, 0..15), FNV-1a checksum.
Bytes marshalRequestHeader(const SessionKeys& s, const Target& t, uint8_t paddingLen, uint8_t command = kCmdTcp);

// AEAD header: auth ID ‖ sealed length ‖ connection nonce ‖ sealed header.
Result<Bytes> sealAEADHeader(ByteSpan header, uint64_t now, const Key16& cmd);
// The 16-byte auth ID: AES-128 of (now, 4 random bytes, CRC32 of those 12 bytes).
std::array<uint8_t, 16> createAuthID(const Key16& cmd, uint64_t now);
// Legacy header: HMAC-MD5(uuid, now) ‖ AES-128-CFB(cmd key, MD5(now×4)) of the header.
Bytes sealLegacyHeader(ByteSpan header, uint64_t now, const Key16& uuid, const Key16& cmd);
Key16 legacyTimeIV(uint64_t now);

// Writes one direction's chunks: a masked length, then the sealed (or plain) payload.
class ChunkSealer {
 public:
  ChunkSealer(uint8_t sec, const Key16& key, const Key16& iv);
  // Tag bytes added to every chunk: 16 with a sealer, 0 for "none".
  std::size_t overhead() const { return aead_ ? kTagSize : 0; }
  // Encodes one chunk of at most kMaxChunkPayload bytes into out, which must hold
  // 2 + payload.size() + overhead() bytes; returns the bytes written. An empty payload is the
  // end-of-stream chunk.
  std::size_t seal(ByteSpan payload, uint8_t* out);

 private:
  Shake128 mask_;
  Aead aead_;
  std::array<uint8_t, 12> nonce_{};
  uint16_t count_ = 0;
};

// ---- response side --------------------------------------------------------------------------

// Decodes what the server sends: the response header (optional), then chunks, from bytes that the
// caller receives into space() and commits. Opened chunks go straight into the caller's buffer when
// they fit; otherwise into one chunk-sized buffer that the next calls drain. Errors of the stream
// itself (bad header, bad chunk, end-of-stream chunk) are sticky.
//
// The input buffer is a pooled block taken by space(); release() gives it back while nothing is
// buffered, so an idle connection holds none.
class Decoder {
 public:
  // The answer to a request made with these keys: response header, then chunks.
  static Decoder forResponse(const SessionKeys& s);
  // A bare chunk stream (what a server reads after the request header).
  Decoder(uint8_t sec, const Key16& key, const Key16& iv);
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // Room for more input; never empty while decode() asks for input.
  MutableByteSpan space();
  void commit(std::size_t n);
  // decode() can give nothing more without input: no opened bytes wait, less than one unit (a
  // length field, a chunk, a header part) is buffered, and the stream has not failed or ended.
  bool needsInput() const;
  // Gives the input buffer back when it holds no bytes (space() takes one again).
  void release();
  // Holds an input or chunk buffer (for tests).
  bool holdsBuffers() const;

  struct Out {
    std::size_t n = 0;  // bytes written to the caller's buffer (then err is nil)
    Error err;          // the stream's error or end (kEOF); nil with n == 0: needs more input
  };
  // out must not be empty.
  Out decode(MutableByteSpan out);
  // Packet mode, for a UDP association: each chunk is one datagram, never merged with the next.
  // n > 0 is the size of the next datagram, opened into out when it fits. A datagram larger
  // than out is still opened (the nonce sequence must advance), dropped, and reported with
  // tooLong set; the stream goes on. n == 0 and a nil err: needs more input. The stream's own
  // errors and its end are sticky as in decode().
  struct Packet {
    std::size_t n = 0;
    Error err;
    bool tooLong = false;
  };
  Packet decodePacket(MutableByteSpan out);
  // The error for a transport that ended now: EOF at a boundary, unexpected EOF within a unit.
  Error endOfInput() const;
  // The response header has been accepted.
  bool headerDone() const;

 private:
  struct State;
  explicit Decoder(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace varkel::vmess::detail
