#include "lib/base/bytes.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace varkel::base {

std::string hexEncode(ByteSpan b) {
  static const char digits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '\0');
  for (std::size_t i = 0; i < b.size(); i++) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); i++) {
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void randomBytes(MutableByteSpan b) {
  if (b.empty()) return;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::fputs("fatal: cryptographic random source failed\n", stderr);
    std::abort();
  }
}

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  randomBytes(b);
  return b;
}

uint64_t randomBetween(uint64_t lo, uint64_t hi) {
  if (hi <= lo) return lo;
  uint64_t span = hi - lo + 1;
  if (span == 0) {  // the whole 64-bit range
    uint64_t v;
    randomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
    return v;
  }
  // Rejection sampling keeps the distribution uniform.
  uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  for (;;) {
    uint64_t v;
    randomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
    if (v < limit) return lo + v % span;
  }
}

}  // namespace varkel::base
