// The decoder of a VMess server's answer (response header, then chunks), driven from bytes.
//
// Byte 0 picks the header mode (bit 0: legacy), the body protection (bits 1-2), the shape of the
// input (bit 3) and the reader's buffer size (bits 4-7). Raw inputs go to the decoder as the
// server's bytes. Scripted inputs are turned into a stream the way a server would seal it, so the
// fuzzer gets past authentication: a header choice, then chunks that are sealed properly or carry
// any length and body. Whatever the input, the decoder must end in one of its errors or need more
// input, never hand out more bytes than came in, and must return exactly the payloads of the
// properly sealed chunks that precede the first broken one. The same stream read in packet mode
// (one datagram per chunk) gives the same bytes and the same end, one non-empty chunk at a time.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "lib/vmess/codec.h"

using namespace varkel;
using namespace varkel::vmess::detail;

namespace {

struct Input {
  const uint8_t* p;
  std::size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint16_t u16() { return uint16_t(byte() << 8 | byte()); }
  ByteSpan take(std::size_t k) {
    k = std::min(k, n);
    ByteSpan s(p, k);
    p += k;
    n -= k;
    return s;
  }
};

Key16 fixed(uint8_t start) {
  Key16 k;
  for (int i = 0; i < 16; i++) k[i] = uint8_t(start + 3 * i);
  return k;
}

std::array<uint8_t, 12> nonce_of(ByteSpan key, std::initializer_list<ByteSpan> path) {
  auto full = kdf(key, path);
  std::array<uint8_t, 12> n;
  std::memcpy(n.data(), full.data(), 12);
  return n;
}

ByteSpan label(const char* s) { return asBytes(std::string_view(s)); }

void append(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }

// The response header a server would send with this plaintext.
void seal_header(Bytes& out, const SessionKeys& k, ByteSpan plain) {
  if (!k.aead) {
    std::size_t at = out.size();
    out.resize(at + plain.size());
    aes128Cfb(k.respKey, k.respIV, plain, out.data() + at, true);
    return;
  }
  uint8_t len_field[2];
  putBe16(len_field, uint16_t(plain.size()));
  std::size_t at = out.size();
  out.resize(at + 18 + plain.size() + 16);
  auto ln = nonce_of(k.respIV, {label("AEAD Resp Header Len IV")});
  Aead(Aead::Kind::kAes128Gcm, kdf16(k.respKey, {label("AEAD Resp Header Len Key")}))
      .seal(ln.data(), ByteSpan(len_field, 2), out.data() + at);
  auto hn = nonce_of(k.respIV, {label("AEAD Resp Header IV")});
  Aead(Aead::Kind::kAes128Gcm, kdf16(k.respKey, {label("AEAD Resp Header Key")}))
      .seal(hn.data(), plain, out.data() + at + 18);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in{data, size};
  uint8_t cfg = in.byte();
  bool aead = (cfg & 1) == 0;
  static const uint8_t kSecs[4] = {kSecAes128Gcm, kSecChacha20Poly1305, kSecNone, kSecChacha20Poly1305};
  uint8_t sec = kSecs[(cfg >> 1) & 3];
  bool scripted = (cfg & 8) != 0;
  static const std::size_t kOut[16] = {1,    2,    3,    7,    16,    100,   1000,  4096,
                                       8191, 8192, 8193, 9000, 16384, 20000, 65536, 300000};
  std::size_t out_size = kOut[cfg >> 4];

  SessionKeys keys = deriveSession(sec, aead, fixed(1), fixed(100), 0x5A);
  Bytes wire;
  Bytes expected;  // payloads of the properly sealed chunks before anything broken
  bool intact = false;

  if (!scripted) {
    append(wire, in.take(in.n));
  } else {
    uint8_t head = in.byte();
    uint8_t plain[64] = {keys.respV, 0, 0, 0};
    intact = (head % 8) == 0;
    switch (head % 8) {
      case 0: seal_header(wire, keys, ByteSpan(plain, 4)); break;
      case 1:
        plain[0] ^= 0xFF;
        seal_header(wire, keys, ByteSpan(plain, 4));
        break;  // wrong auth byte
      case 2:
        plain[2] = 1;
        seal_header(wire, keys, ByteSpan(plain, 4));
        break;                                                                                // dynamic port
      case 3: seal_header(wire, keys, ByteSpan(plain, aead ? head / 8 % 4 : 4)); break;       // short
      case 4: seal_header(wire, keys, ByteSpan(plain, aead ? 4 + head / 8 % 60 : 4)); break;  // extra bytes
      default: append(wire, in.take(aead ? 18 + head % 40 : 4)); break;                       // anything
    }
    Shake128 mask(keys.respIV);
    Aead aead_body;
    if (sec == kSecAes128Gcm) aead_body = Aead(Aead::Kind::kAes128Gcm, keys.respKey);
    if (sec == kSecChacha20Poly1305) aead_body = Aead(Aead::Kind::kChacha20Poly1305, chachaKey(keys.respKey));
    std::array<uint8_t, 12> nonce{};
    std::memcpy(nonce.data() + 2, keys.respIV.data() + 2, 10);
    uint16_t count = 0;
    while (in.n > 0) {
      uint8_t op = in.byte();
      uint16_t len = in.u16();
      uint8_t lf[2];
      if (op & 1) {
        // A proper chunk of up to 8192 payload bytes (zero payload is the end of the stream).
        Bytes payload(len % (kMaxChunkPayload + 1));
        ByteSpan src = in.take(payload.size());
        std::memcpy(payload.data(), src.data(), src.size());
        std::size_t l = payload.size() + (aead_body ? kTagSize : 0);
        putBe16(lf, uint16_t(l ^ mask.next()));
        append(wire, ByteSpan(lf, 2));
        std::size_t at = wire.size();
        wire.resize(at + l);
        if (aead_body) {
          putBe16(nonce.data(), count++);
          aead_body.seal(nonce.data(), payload, wire.data() + at);
        } else {
          std::memcpy(wire.data() + at, payload.data(), payload.size());
        }
        if (intact) append(expected, payload);
        if (payload.empty()) intact = false;  // nothing after the end counts
      } else {
        // Any length, any body: a broken chunk (or, by chance, a good one).
        putBe16(lf, uint16_t(len ^ mask.next()));
        append(wire, ByteSpan(lf, 2));
        append(wire, in.take(op >> 1));
        count++;
        intact = false;
      }
    }
  }

  Decoder dec = Decoder::forResponse(keys);
  Bytes out(out_size);
  Bytes got;
  std::size_t fed = 0;
  std::size_t piece = 1 + (cfg * 977u) % 70000;
  Error end;
  for (int guard = 0; guard < 1000000; guard++) {
    auto r = dec.decode(out);
    if (r.n > 0) {
      if (r.n > out.size()) __builtin_trap();
      got.insert(got.end(), out.begin(), out.begin() + long(r.n));
      continue;
    }
    if (r.err) {
      end = r.err;
      break;
    }
    if (fed == wire.size()) {
      end = dec.endOfInput();
      break;
    }
    auto space = dec.space();
    if (space.empty()) __builtin_trap();  // asked for input but has no room for it
    std::size_t k = std::min<std::size_t>({space.size(), wire.size() - fed, piece});
    std::memcpy(space.data(), wire.data() + fed, k);
    dec.commit(k);
    fed += k;
  }
  if (!end) __builtin_trap();  // the loop bound was hit: the decoder made no progress
  if (got.size() > wire.size()) __builtin_trap();
  // Every properly sealed chunk before the first broken one arrives, in order and unchanged.
  if (got.size() < expected.size() || std::memcmp(got.data(), expected.data(), expected.size()) != 0) {
    __builtin_trap();
  }

  Decoder pdec = Decoder::forResponse(keys);
  Bytes packet(kMaxChunkPayload);
  Bytes pgot;
  Error pend;
  fed = 0;
  for (int guard = 0; guard < 1000000; guard++) {
    auto r = pdec.decodePacket(packet);
    if (r.n > 0) {
      if (r.n > packet.size() || r.tooLong) __builtin_trap();  // every chunk fits kMaxChunkPayload
      pgot.insert(pgot.end(), packet.begin(), packet.begin() + long(r.n));
      continue;
    }
    if (r.err) {
      pend = r.err;
      break;
    }
    if (fed == wire.size()) {
      pend = pdec.endOfInput();
      break;
    }
    auto space = pdec.space();
    if (space.empty()) __builtin_trap();
    std::size_t k = std::min<std::size_t>({space.size(), wire.size() - fed, piece});
    std::memcpy(space.data(), wire.data() + fed, k);
    pdec.commit(k);
    fed += k;
  }
  if (!pend || pend.text() != end.text() || pgot != got) __builtin_trap();
  return 0;
}
