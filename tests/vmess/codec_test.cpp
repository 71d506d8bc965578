// The wire format without sockets: names, addresses, the derivation chain, the length masks and
// the chunk codec.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "lib/base/bytes.h"
#include "lib/vmess/codec.h"

using namespace varkel;
using namespace varkel::vmess::detail;

namespace {

Bytes shake128_openssl(ByteSpan seed, std::size_t n) {
  Bytes out(n);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
  EVP_DigestUpdate(c, seed.data(), seed.size());
  EVP_DigestFinalXOF(c, out.data(), out.size());
  EVP_MD_CTX_free(c);
  return out;
}

Key16 key_of(uint8_t start) {
  Key16 k;
  for (int i = 0; i < 16; i++) k[i] = uint8_t(start + i);
  return k;
}

}  // namespace

TEST(Shake128, MatchesOpenSSLAcrossBlocksAndTwoByteSqueezes) {
  std::mt19937 rng(7);
  for (std::size_t seed_len : {0, 16, 167, 168, 169, 400}) {
    Bytes seed(seed_len);
    for (auto& b : seed) b = uint8_t(rng());
    // 1000 bytes cross several 168-byte output blocks.
    Bytes want = shake128_openssl(seed, 1000);
    Shake128 whole(seed);
    Bytes got(1000);
    whole.squeeze(got);
    EXPECT_EQ(hexEncode(got), hexEncode(want)) << "seed length " << seed_len;

    Shake128 masks(seed);
    for (std::size_t i = 0; i < 500; i++) {
      ASSERT_EQ(masks.next(), getBe16(want.data() + 2 * i)) << "mask " << i << ", seed length " << seed_len;
    }
  }
}

TEST(Kdf, MatchesIndependentNestedHmac) {
  // Computed with Python's hmac module, each link an HMAC over the link below it.
  struct Case {
    Bytes key;
    std::vector<Bytes> path;
    const char* want;
  };
  auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  Bytes k16(16), n8(8), id16(16);
  for (int i = 0; i < 16; i++) k16[i] = uint8_t(i), id16[i] = uint8_t(100 + i);
  for (int i = 0; i < 8; i++) n8[i] = uint8_t(i);
  std::vector<Case> cases = {
      {{}, {}, "515f37c9eaa2812ab48bfb4d3d6799a480e3d0a5872db4775328cf3a1b839b10"},
      {b("key"), {b("AES Auth ID Encryption")}, "ffe9b1a9952b7c91b33c21540d8522207e7706c52fa3a95891f69efb3b88e087"},
      {k16, {b("VMess Header AEAD Key"), id16, n8}, "018afc8a8f80a2957c2d0a2ff7b9c93b798716f7d694c9907e13f4406c65146b"},
      // A path element longer than the block is hashed by the link below first.
      {b("k"), {Bytes(100, 'x')}, "9839ccf370008a7bb9116fe37074d176b0333438febafcdcd902fcab8f1648fa"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 32> got;
    switch (c.path.size()) {
      case 0: got = kdf(c.key, {}); break;
      case 1: got = kdf(c.key, {c.path[0]}); break;
      default: got = kdf(c.key, {c.path[0], c.path[1], c.path[2]}); break;
    }
    EXPECT_EQ(hexEncode(got), c.want);
  }
}

TEST(Primitives, KnownAnswers) {
  EXPECT_EQ(fnv1a32({}), 0x811C9DC5u);
  EXPECT_EQ(fnv1a32(asBytes("a")), 0xE40C292Cu);
  EXPECT_EQ(fnv1a32(asBytes("foobar")), 0xBF9CF968u);
  EXPECT_EQ(crc32IEEE(asBytes("123456789")), 0xCBF43926u);
  // cmd key = MD5(uuid bytes ‖ fixed constant); chacha key = MD5(k) ‖ MD5(MD5(k)).
  Key16 zero{};
  Bytes joined(16, 0);
  std::string_view salt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  joined.insert(joined.end(), salt.begin(), salt.end());
  EXPECT_EQ(cmdKey(zero), md5(joined));
  auto ck = chachaKey(zero);
  auto m1 = md5(zero);
  auto m2 = md5(m1);
  EXPECT_TRUE(std::equal(m1.begin(), m1.end(), ck.begin()));
  EXPECT_TRUE(std::equal(m2.begin(), m2.end(), ck.begin() + 16));
}

TEST(Names, SecurityTable) {
  struct Case {
    const char* name;
    int want;  // -1: error
  };
  const Case cases[] = {
      {"", 4},
      {"auto", 4},
      {"AUTO", 4},
      {"Auto", 4},
      {"chacha20", 4},
      {"ChaCha20-Poly1305", 4},
      {"aes-128-gcm", 3},
      {"AES-128-GCM", 3},
      {"none", 5},
      {"zero", 5},
      {"ZERO", 5},
      {"aes-256-gcm", -1},
      {"Bogus", -1},
  };
  for (const auto& c : cases) {
    auto r = securityByte(c.name);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), std::string("vmess: unknown security \"") + c.name + "\"");
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(Names, UuidTable) {
  auto ok = parseUUID("B831381D-6324-4d53-ad4f-8cda48b30811");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(hexEncode(*ok), "b831381d63244d53ad4f8cda48b30811");
  EXPECT_TRUE(parseUUID("b831381d63244d53ad4f8cda48b30811").ok());
  struct Case {
    const char* text;
    const char* err;
  };
  const Case bad[] = {
      {"b831381d-6324-4d53-ad4f-8cda48b3081g",
       "vmess: invalid uuid \"b831381d-6324-4d53-ad4f-8cda48b3081g\": encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "vmess: invalid uuid \"abc\": encoding/hex: odd length hex string"},
      {"", "vmess: invalid uuid length 0"},
      {"b831381d-6324-4d53-ad4f-8cda48b308", "vmess: invalid uuid length 15"},
      {"b831381d63244d53ad4f8cda48b3081100", "vmess: invalid uuid length 17"},
  };
  for (const auto& c : bad) {
    auto r = parseUUID(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(Names, TargetTable) {
  struct Case {
    std::string target;
    int atyp;
    std::string addr_hex;
    int port;
  };
  std::string long_name(255, 'a');
  const Case cases[] = {
      {"192.0.2.1:80", 1, "c0000201", 80},
      {"[2001:db8::1]:443", 3, "20010db8000000000000000000000001", 443},
      {"[::ffff:192.0.2.1]:80", 1, "c0000201", 80},
      {"example.org:8080", 2, "0b" + hexEncode(asBytes("example.org")), 8080},
      {"[::1]:0", 3, "00000000000000000000000000000001", 0},
      {long_name + ":65535", 2, "ff" + hexEncode(asBytes(long_name)), 65535},
  };
  for (const auto& c : cases) {
    auto r = parseAddr(c.target);
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().text();
    EXPECT_EQ(r->atyp, c.atyp) << c.target;
    EXPECT_EQ(hexEncode(r->addr), c.addr_hex) << c.target;
    EXPECT_EQ(r->port, c.port) << c.target;
  }
  struct Bad {
    std::string target;
    std::string err;
  };
  const Bad bad[] = {
      {"example.org", "address example.org: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"host:65536", "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"host:http", "strconv.ParseUint: parsing \"http\": invalid syntax"},
      {"host:", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {std::string(256, 'a') + ":80", "vmess: host too long"},
  };
  for (const auto& c : bad) {
    auto r = parseAddr(c.target);
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error().text(), c.err) << c.target;
  }
}

TEST(RequestHeader, LayoutAndChecksum) {
  SessionKeys s = deriveSession(kSecAes128Gcm, true, key_of(1), key_of(50), 0xAB);
  auto t = parseAddr("example.org:8080");
  ASSERT_TRUE(t.ok());
  Bytes h = marshalRequestHeader(s, *t, 7);
  ASSERT_EQ(h.size(), 41u + 12 + 7 + 4);
  EXPECT_EQ(h[0], 1);
  EXPECT_TRUE(std::equal(s.reqIV.begin(), s.reqIV.end(), h.begin() + 1));
  EXPECT_TRUE(std::equal(s.reqKey.begin(), s.reqKey.end(), h.begin() + 17));
  EXPECT_EQ(h[33], 0xAB);
  EXPECT_EQ(h[34], 5);
  EXPECT_EQ(h[35], 0x73);  // padding 7, security 3
  EXPECT_EQ(h[36], 0);
  EXPECT_EQ(h[37], 1);
  EXPECT_EQ(getBe16(&h[38]), 8080);
  EXPECT_EQ(h[40], 2);
  EXPECT_EQ(h[41], 11);
  EXPECT_EQ(getBe32(&h[h.size() - 4]), fnv1a32(ByteSpan(h).first(h.size() - 4)));

  // Response keys: SHA-256 (AEAD header) or MD5 (legacy) of the request's.
  auto k = sha256(s.reqKey), iv = sha256(s.reqIV);
  EXPECT_TRUE(std::equal(s.respKey.begin(), s.respKey.end(), k.begin()));
  EXPECT_TRUE(std::equal(s.respIV.begin(), s.respIV.end(), iv.begin()));
  SessionKeys legacy = deriveSession(kSecNone, false, key_of(1), key_of(50), 0);
  EXPECT_EQ(legacy.respKey, md5(key_of(1)));
  EXPECT_EQ(legacy.respIV, md5(key_of(50)));
}

TEST(Chunks, FirstNonceAndCounterPerDirection) {
  // With AES-128-GCM the first chunk is sealed under 00 00 ‖ IV[2..12), the second under 00 01 ‖ ...
  Key16 key = key_of(3), iv = key_of(90);
  ChunkSealer sealer(kSecAes128Gcm, key, iv);
  Shake128 masks(iv);
  uint8_t wire[2 + 5 + 16];
  for (uint16_t count = 0; count < 3; count++) {
    ASSERT_EQ(sealer.seal(asBytes("hello"), wire), sizeof wire);
    EXPECT_EQ(getBe16(wire) ^ masks.next(), 5 + 16);
    std::array<uint8_t, 12> nonce{};
    putBe16(nonce.data(), count);
    std::memcpy(nonce.data() + 2, iv.data() + 2, 10);
    uint8_t plain[5];
    EXPECT_TRUE(Aead(Aead::Kind::kAes128Gcm, key).open(nonce.data(), ByteSpan(wire + 2, 21), plain)) << count;
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(plain), 5), "hello");
  }
}

TEST(Chunks, RoundTripEverySecurityWithRandomSplits) {
  std::mt19937 rng(11);
  for (uint8_t sec : {kSecAes128Gcm, kSecChacha20Poly1305, kSecNone}) {
    Key16 key = key_of(sec), iv = key_of(uint8_t(sec * 7));
    ChunkSealer sealer(sec, key, iv);
    Bytes payload(100000);
    for (auto& b : payload) b = uint8_t(rng());
    Bytes wire;
    uint8_t chunk[kMaxChunkWire];
    for (std::size_t off = 0; off < payload.size();) {
      std::size_t k = std::min<std::size_t>(1 + rng() % kMaxChunkPayload, payload.size() - off);
      std::size_t n = sealer.seal(ByteSpan(payload).subspan(off, k), chunk);
      ASSERT_EQ(n, 2 + k + sealer.overhead());
      wire.insert(wire.end(), chunk, chunk + n);
      off += k;
    }
    std::size_t n = sealer.seal({}, chunk);
    wire.insert(wire.end(), chunk, chunk + n);

    // Feed the wire in random pieces, read with buffers from 1 byte to larger than a chunk.
    Decoder dec(sec, key, iv);
    Bytes got;
    std::size_t fed = 0;
    Error end;
    while (!end) {
      Bytes out(1 + rng() % 20000);
      auto r = dec.decode(out);
      if (r.n > 0) {
        got.insert(got.end(), out.begin(), out.begin() + r.n);
        continue;
      }
      if (r.err) {
        end = r.err;
        break;
      }
      ASSERT_LT(fed, wire.size()) << "decoder wants more than was sent";
      auto space = dec.space();
      ASSERT_FALSE(space.empty());
      std::size_t k = std::min({space.size(), wire.size() - fed, std::size_t(1 + rng() % 30000)});
      std::memcpy(space.data(), wire.data() + fed, k);
      dec.commit(k);
      fed += k;
    }
    EXPECT_TRUE(end.eof()) << end.text();
    EXPECT_EQ(fed, wire.size());
    EXPECT_TRUE(got == payload) << "security " << int(sec);
  }
}

// Packet mode (UDP): however the wire is split, every chunk comes out as one datagram, never
// merged with its neighbours; one too long for the buffer is dropped and the next one still
// opens (the nonce sequence stayed in step); the final chunk ends the stream.
TEST(Chunks, PacketModeKeepsEveryChunkWhole) {
  std::mt19937 rng(12);
  for (uint8_t sec : {kSecAes128Gcm, kSecChacha20Poly1305, kSecNone}) {
    SCOPED_TRACE("security " + std::to_string(sec));
    Key16 key = key_of(sec), iv = key_of(uint8_t(sec * 5));
    ChunkSealer sealer(sec, key, iv);
    std::vector<Bytes> sent;
    Bytes wire;
    uint8_t chunk[kMaxChunkWire];
    for (int i = 0; i < 200; i++) {
      // Mostly small datagrams, so that many share one piece of input; now and then a full chunk.
      std::size_t n = i % 50 == 7 ? kMaxChunkPayload : 1 + rng() % 1500;
      Bytes d(n);
      for (auto& b : d) b = uint8_t(rng());
      sent.push_back(d);
      std::size_t w = sealer.seal(d, chunk);
      wire.insert(wire.end(), chunk, chunk + w);
    }
    std::size_t w = sealer.seal({}, chunk);
    wire.insert(wire.end(), chunk, chunk + w);

    Decoder dec(sec, key, iv);
    std::vector<Bytes> got;
    std::vector<std::size_t> dropped;
    std::size_t fed = 0;
    Error end;
    Bytes out(4096);  // smaller than the full chunks: those are dropped
    for (;;) {
      auto p = dec.decodePacket(out);
      if (p.n > 0) {
        if (p.tooLong) {
          dropped.push_back(got.size());
          got.emplace_back();
        } else {
          got.emplace_back(out.begin(), out.begin() + p.n);
        }
        continue;
      }
      if (p.err) {
        end = p.err;
        break;
      }
      ASSERT_LT(fed, wire.size()) << "decoder wants more than was sent";
      auto space = dec.space();
      std::size_t k = std::min({space.size(), wire.size() - fed, std::size_t(1 + rng() % 20000)});
      std::memcpy(space.data(), wire.data() + fed, k);
      dec.commit(k);
      fed += k;
    }
    EXPECT_TRUE(end.eof()) << end.text();
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); i++) {
      bool wasDropped = std::find(dropped.begin(), dropped.end(), i) != dropped.end();
      EXPECT_EQ(wasDropped, sent[i].size() > out.size()) << "datagram " << i;
      if (!wasDropped) { EXPECT_TRUE(got[i] == sent[i]) << "datagram " << i; }
    }
    EXPECT_EQ(dropped.size(), 4u);
  }
}
