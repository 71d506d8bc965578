// What our VMess AEADs cost per byte against OpenSSL's own EVP calls on the same messages.
//
// Rows, for ChaCha20-Poly1305 and AES-128-GCM:
//   aead seal/open N   Aead::seal / Aead::open on N-byte messages (a new nonce each);
//   chunks seal/open N ChunkSealer / Decoder over a stream of N-byte chunks: length mask, nonce
//                      count, buffering, everything a connection direction does per chunk;
// each against the reference: one EVP_CIPHER_CTX keyed once, then per message only the nonce
// (EVP_CipherInit_ex2 with the IV), one update, the tag, final: the least any caller of OpenSSL
// can spend. The column "per-msg init" is the same work with the cipher fetched and the key set
// for every message, what a context per chunk would cost. Costs are this thread's CPU time
// (CLOCK_THREAD_CPUTIME_ID), medians of the rounds, ours and the reference alternated.
//
// Usage: aead_bench [--seconds S] [--rounds R]   (defaults 0.1 s per sample, 5 rounds: a few s)
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/vmess/codec.h"

using namespace varkel;
using namespace varkel::vmess::detail;

namespace {

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs step (which moves bytesPerStep bytes) for about seconds of CPU; returns seconds per GB.
double secondsPerGB(const std::function<void()>& step, std::size_t bytesPerStep, double seconds) {
  step();  // warm: contexts made, pages touched
  uint64_t steps = 0;
  double t0 = threadSeconds(), t = t0;
  while (t - t0 < seconds) {
    for (int i = 0; i < 16; i++) step();
    steps += 16;
    t = threadSeconds();
  }
  return (t - t0) / (double(steps) * double(bytesPerStep) / 1e9);
}

const char* cipherName(Aead::Kind k) { return k == Aead::Kind::kAes128Gcm ? "AES-128-GCM" : "ChaCha20-Poly1305"; }

// OpenSSL alone: one context per direction, keyed once; perMessageInit fetches the cipher and
// sets the key for every message instead.
class RawEvp {
 public:
  RawEvp(Aead::Kind kind, ByteSpan key, bool encrypt, bool perMessageInit)
      : name_(cipherName(kind)), key_(key.begin(), key.end()), enc_(encrypt ? 1 : 0), perMsg_(perMessageInit) {
    cipher_ = EVP_CIPHER_fetch(nullptr, name_, nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx_, cipher_, key_.data(), nullptr, enc_, nullptr);
  }
  ~RawEvp() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  RawEvp(const RawEvp&) = delete;
  RawEvp& operator=(const RawEvp&) = delete;

  // Seals n bytes of in into out (n + 16), or opens n + 16 bytes of in into out (n).
  bool run(const uint8_t* nonce, const uint8_t* in, std::size_t n, uint8_t* out) {
    int len = 0;
    if (perMsg_) {
      EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name_, nullptr);
      bool ok = EVP_CipherInit_ex2(ctx_, c, key_.data(), nonce, enc_, nullptr) == 1;
      EVP_CIPHER_free(c);
      if (!ok) return false;
    } else if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, enc_, nullptr) != 1) {
      return false;
    }
    if (EVP_CipherUpdate(ctx_, out, &len, in, int(n)) != 1) return false;
    if (enc_ == 0 && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in + n)) != 1) {
      return false;
    }
    if (EVP_CipherFinal_ex(ctx_, out + n, &len) != 1) return false;
    return enc_ == 0 || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + n) == 1;
  }

 private:
  const char* name_;
  Bytes key_;
  int enc_;
  bool perMsg_;
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

struct Row {
  std::string what;
  double ours = 0, raw = 0, perMsg = 0;  // s/GB
};

// Medians over rounds of three alternated measurements.
Row measure(std::string what, int rounds, double seconds, std::size_t bytes, const std::function<void()>& ours,
            const std::function<void()>& raw, const std::function<void()>& perMsg) {
  std::vector<double> a, b, c;
  for (int r = 0; r < rounds; r++) {
    a.push_back(secondsPerGB(ours, bytes, seconds));
    b.push_back(secondsPerGB(raw, bytes, seconds));
    c.push_back(secondsPerGB(perMsg, bytes, seconds));
  }
  return Row{std::move(what), median(a), median(b), median(c)};
}

int fail(const char* what) {
  std::fprintf(stderr, "aead_bench: %s failed\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0.1;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
  }

  Key16 key{}, iv{};
  for (std::size_t i = 0; i < 16; i++) {
    key[i] = uint8_t(0x30 + i);
    iv[i] = uint8_t(0x90 + i);
  }
  std::printf("aead_bench: CPU s/GB of plaintext, median of %d rounds of %.2f s; ratio ours / OpenSSL context reuse\n",
              rounds, seconds);
  std::printf("%-36s %10s %10s %14s %8s\n", "case", "ours", "OpenSSL", "per-msg init", "ratio");
  double worstOpen = 0;
  for (Aead::Kind kind : {Aead::Kind::kChacha20Poly1305, Aead::Kind::kAes128Gcm}) {
    const uint8_t sec = kind == Aead::Kind::kAes128Gcm ? kSecAes128Gcm : kSecChacha20Poly1305;
    Bytes aeadKey;
    if (kind == Aead::Kind::kAes128Gcm) {
      aeadKey.assign(key.begin(), key.end());
    } else {
      auto k32 = chachaKey(key);
      aeadKey.assign(k32.begin(), k32.end());
    }
    std::vector<Row> rows;
    for (std::size_t n : {std::size_t(2030), std::size_t(16384)}) {
      Bytes plain(n, 0x5a), sealed(n + kTagSize), out(n + kTagSize);
      std::array<uint8_t, 12> nonce{};
      std::memcpy(nonce.data() + 2, iv.data() + 2, 10);
      Aead ours(kind, aeadKey);
      if (!ours.seal(nonce.data(), plain, sealed.data())) return fail("seal");
      RawEvp rawSeal(kind, aeadKey, true, false), rawOpen(kind, aeadKey, false, false);
      RawEvp initSeal(kind, aeadKey, true, true), initOpen(kind, aeadKey, false, true);
      // Every variant must give the same bytes, or the comparison means nothing.
      if (!rawSeal.run(nonce.data(), plain.data(), n, out.data()) || out != sealed) return fail("raw seal");
      if (!rawOpen.run(nonce.data(), sealed.data(), n, out.data()) ||
          !std::equal(plain.begin(), plain.end(), out.begin())) {
        return fail("raw open");
      }
      Aead oursOpen(kind, aeadKey);
      auto check = [](bool ok) {
        if (!ok) {
          std::fprintf(stderr, "aead_bench: a call failed while timed\n");
          std::exit(1);
        }
      };
      // Sealing varies the nonce (as a connection does); opening needs the nonce it was sealed with.
      uint16_t count = 0;
      std::string size = std::to_string(n);
      rows.push_back(measure(
          "aead seal " + size, rounds, seconds, n,
          [&] {
            putBe16(nonce.data(), count++);
            check(ours.seal(nonce.data(), plain, out.data()));
          },
          [&] {
            putBe16(nonce.data(), count++);
            check(rawSeal.run(nonce.data(), plain.data(), n, out.data()));
          },
          [&] {
            putBe16(nonce.data(), count++);
            check(initSeal.run(nonce.data(), plain.data(), n, out.data()));
          }));
      putBe16(nonce.data(), 0);
      rows.push_back(measure(
          "aead open " + size, rounds, seconds, n, [&] { check(oursOpen.open(nonce.data(), sealed, out.data())); },
          [&] { check(rawOpen.run(nonce.data(), sealed.data(), n, out.data())); },
          [&] { check(initOpen.run(nonce.data(), sealed.data(), n, out.data())); }));
    }

    // The chunk stream: 2030-byte chunks (what v2ray's server sends downloading) and full ones.
    for (std::size_t n : {std::size_t(2030), kMaxChunkPayload}) {
      const std::size_t chunks = (1u << 20) / n;  // about 1 MiB of payload per step
      Bytes plain(n, 0x5a), wire(chunks * (2 + n + kTagSize)), dst(64 * 1024), out(n + kTagSize);
      std::vector<Bytes> sealedMsgs;
      std::array<uint8_t, 12> nonce{};
      std::memcpy(nonce.data() + 2, iv.data() + 2, 10);
      {
        ChunkSealer sealer(sec, key, iv);
        std::size_t at = 0;
        for (std::size_t i = 0; i < chunks; i++) at += sealer.seal(plain, wire.data() + at);
        if (at != wire.size()) return fail("chunk seal");
      }
      RawEvp rawSeal(kind, aeadKey, true, false), rawOpen(kind, aeadKey, false, false);
      RawEvp initSeal(kind, aeadKey, true, true), initOpen(kind, aeadKey, false, true);
      for (std::size_t i = 0; i < chunks; i++) {
        Bytes m(n + kTagSize);
        putBe16(nonce.data(), uint16_t(i));
        if (!rawSeal.run(nonce.data(), plain.data(), n, m.data())) return fail("raw seal");
        sealedMsgs.push_back(std::move(m));
      }
      auto rawChunks = [&](RawEvp& e, bool seal) {
        for (std::size_t i = 0; i < chunks; i++) {
          putBe16(nonce.data(), uint16_t(i));
          bool ok = seal ? e.run(nonce.data(), plain.data(), n, out.data())
                         : e.run(nonce.data(), sealedMsgs[i].data(), n, out.data());
          if (!ok) std::exit(fail("raw chunk"));
        }
      };
      // Sealed into a buffer of its own: the wire bytes above stay the stream a fresh decoder opens.
      ChunkSealer sealer(sec, key, iv);
      Bytes sealedWire(wire.size());
      auto sealChunks = [&] {
        for (std::size_t i = 0; i < chunks; i++) {
          if (sealer.seal(plain, sealedWire.data() + i * (2 + n + kTagSize)) == 0) std::exit(fail("chunk seal"));
        }
      };
      // Opening needs the stream from its start: a fresh decoder over the wire bytes each step.
      auto openChunks = [&] {
        Decoder d(sec, key, iv);
        std::size_t fed = 0, got = 0;
        while (got < chunks * n) {
          if (d.needsInput()) {
            if (fed == wire.size()) std::exit(fail("chunk open (input short)"));
            MutableByteSpan sp = d.space();
            std::size_t k = std::min(sp.size(), wire.size() - fed);
            std::memcpy(sp.data(), wire.data() + fed, k);
            d.commit(k);
            fed += k;
          }
          Decoder::Out o = d.decode(dst);
          if (o.err) std::exit(fail("chunk open"));
          got += o.n;
        }
      };
      openChunks();
      std::string size = std::to_string(n);
      const std::size_t bytes = chunks * n;
      rows.push_back(measure(
          "chunks seal " + size, rounds, seconds, bytes, sealChunks, [&] { rawChunks(rawSeal, true); },
          [&] { rawChunks(initSeal, true); }));
      rows.push_back(measure(
          "chunks open " + size, rounds, seconds, bytes, openChunks, [&] { rawChunks(rawOpen, false); },
          [&] { rawChunks(initOpen, false); }));
    }
    for (const Row& r : rows) {
      std::string label = std::string(kind == Aead::Kind::kAes128Gcm ? "aes-128-gcm " : "chacha20-poly1305 ") + r.what;
      std::printf("%-36s %10.3f %10.3f %14.3f %7.2fx\n", label.c_str(), r.ours, r.raw, r.perMsg, r.ours / r.raw);
      if (r.what.find("open") != std::string::npos) worstOpen = std::max(worstOpen, r.ours / r.raw);
    }
  }
  std::printf("summary: highest open ratio ours/OpenSSL %.2fx (target <= 1.2x)\n", worstOpen);
  return 0;
}
