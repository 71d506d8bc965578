// SHAKE128 (FIPS 202) as a sponge that can be squeezed any number of times: Keccak-f[1600] with a
// 168-byte rate and the 0x1F domain suffix.
#include <cstring>

#include "lib/vmess/codec.h"

namespace varkel::vmess::detail {

namespace {

constexpr std::size_t kRate = 168;

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// rho offsets and pi destinations in the order the combined rho-pi walk visits the lanes.
constexpr unsigned kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                               27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr unsigned kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline uint64_t rotl(uint64_t x, unsigned n) { return (x << n) | (x >> (64 - n)); }

// Lanes hold bytes little-endian: byte i of the state is bits 8*(i%8).. of lane i/8.
inline void xorByte(uint64_t* st, std::size_t i, uint8_t b) { st[i / 8] ^= uint64_t(b) << (8 * (i % 8)); }
inline uint8_t getByte(const uint64_t* st, std::size_t i) { return uint8_t(st[i / 8] >> (8 * (i % 8))); }

}  // namespace

void Shake128::permute() {
  uint64_t bc[5];
  for (uint64_t rc : kRoundConstants) {
    // theta
    for (int i = 0; i < 5; i++) bc[i] = st_[i] ^ st_[i + 5] ^ st_[i + 10] ^ st_[i + 15] ^ st_[i + 20];
    for (int i = 0; i < 5; i++) {
      uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st_[j + i] ^= t;
    }
    // rho and pi
    uint64_t t = st_[1];
    for (int i = 0; i < 24; i++) {
      unsigned j = kPi[i];
      uint64_t next = st_[j];
      st_[j] = rotl(t, kRho[i]);
      t = next;
    }
    // chi
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; i++) bc[i] = st_[j + i];
      for (int i = 0; i < 5; i++) st_[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    // iota
    st_[0] ^= rc;
  }
}

Shake128::Shake128(ByteSpan seed) {
  std::size_t at = 0;
  for (uint8_t b : seed) {
    xorByte(st_, at++, b);
    if (at == kRate) {
      permute();
      at = 0;
    }
  }
  xorByte(st_, at, 0x1F);
  xorByte(st_, kRate - 1, 0x80);
  permute();
  pos_ = 0;
}

void Shake128::squeeze(MutableByteSpan out) {
  for (uint8_t& b : out) {
    if (pos_ == kRate) {
      permute();
      pos_ = 0;
    }
    b = getByte(st_, pos_++);
  }
}

uint16_t Shake128::next() {
  uint8_t two[2];
  squeeze(two);
  return getBe16(two);
}

}  // namespace varkel::vmess::detail
