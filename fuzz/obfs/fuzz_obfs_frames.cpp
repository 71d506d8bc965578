// Feeds a hostile bridge's bytes to the client side of the obfuscated transport and reads until
// it fails. The keys are fixed so that the input can reach the record parser: the harness seals
// chosen plaintexts itself, in sequence, and can mix in raw bytes (bad lengths, forged frames,
// truncation). Whatever arrives, reads end with an error, never a crash, hang or overread.
//
// Input: byte 0 sets the size of the pieces the connection hands out; then chunks of
// kind (1 byte), length (2 bytes, big-endian) and that many bytes. Even kinds are sealed as one
// frame's plaintext with the next sequence number; odd kinds go on the wire as they are.
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../proxy/feed_conn.h"
#include "lib/base/bytes.h"
#include "lib/obfs/obfs.h"

using namespace varkel;

namespace {

void seal_into(std::vector<uint8_t>& wire, const obfs::Keys& keys, uint64_t seq, const uint8_t* p, std::size_t n) {
  uint8_t nonce[12] = {};
  putBe64(nonce + 4, seq);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, keys.b.data(), nonce);
  std::size_t at = wire.size();
  wire.resize(at + 2 + n + 16);
  putBe16(wire.data() + at, static_cast<uint16_t>(n + 16));
  int len = 0;
  if (n) EVP_EncryptUpdate(c, wire.data() + at + 2, &len, p, static_cast<int>(n));
  EVP_EncryptFinal_ex(c, wire.data() + at + 2 + n, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, wire.data() + at + 2 + n);
  EVP_CIPHER_CTX_free(c);
}

Task<std::size_t> read_all(obfs::ConnPtr conn) {
  std::vector<uint8_t> buf(3000);
  std::size_t total = 0;
  for (;;) {
    IoResult r = co_await conn->read(buf);
    if (!r.ok()) break;
    if (r.n == 0 || r.n > buf.size()) __builtin_trap();
    total += r.n;
  }
  co_await conn->close();
  co_return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t piece = 1 + static_cast<std::size_t>(data[0]) * 97;
  obfs::Keys keys;
  keys.a.fill(0xA1);
  keys.b.fill(0xB2);

  std::vector<uint8_t> wire;
  uint64_t seq = 0;
  std::size_t plain_total = 0;
  for (std::size_t i = 1; i + 3 <= size;) {
    uint8_t kind = data[i];
    std::size_t n = std::min<std::size_t>(getBe16(data + i + 1), size - i - 3);
    const uint8_t* p = data + i + 3;
    if (kind % 2 == 0 && n + 16 <= 0xFFFF) {
      seal_into(wire, keys, seq++, p, n);
      plain_total += n;
    } else {
      wire.insert(wire.end(), p, p + n);
      plain_total += n;
    }
    i += 3 + n;
  }

  asio::io_context io(1);
  auto feed = std::make_shared<fuzzing::FeedConn>(wire.data(), wire.size(), piece, io.get_executor());
  obfs::Options opts;
  opts.cover = false;
  auto conn = obfs::makeConn(feed, keys, obfs::Side::kClient, opts);
  std::size_t got = fuzzing::run(io, read_all(std::move(conn)));
  // Payload comes only out of what was sent.
  if (got > plain_total) __builtin_trap();
  return 0;
}
