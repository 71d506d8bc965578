// The obfuscated transport: one TCP connection to a bridge in which nothing is plain. Both sides
// send a fresh 32-byte X25519 public key, derive two ChaCha20-Poly1305 keys (one per direction)
// with HKDF over SHA3-256, and from then on every byte travels in sealed frames whose only clear
// field is a 2-byte length. The client side also sends encrypted cover frames at random times.
//
// There is no static key and no authentication of either side.
//
// Wire frame: u16 N (big-endian), then N sealed bytes (ciphertext + 16-byte tag, no additional
// data). Nonce: 4 zero bytes + the direction's frame counter as u64 big-endian, from 0.
// Plaintext: u16 D (record length), u8 type, u16 L (payload length), L payload bytes, then
// ignored bytes up to 2 + D and ignored bytes after the record. Senders write D = L + 3 and no
// trailing bytes, so a sealed frame is L + 21 bytes.
//
// Threading: like every Conn, an obfs Conn lives on one executor; frame writes (data and cover)
// are serialised by a coroutine lock, and so are reads. One read and one write may run at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/conn.h"
#include "lib/base/error.h"

namespace varkel::obfs {

// Frame types.
inline constexpr uint8_t kFrameData = 0;
inline constexpr uint8_t kFrameCover = 1;
inline constexpr uint8_t kFrameFiller = 2;

// Largest payload a sender puts into one frame, and largest sealed length a receiver accepts.
inline constexpr std::size_t kMaxPayload = 32768;
inline constexpr std::size_t kMaxSealed = 32800;
// Length field + record header + Poly1305 tag.
inline constexpr std::size_t kFrameOverhead = 2 + 5 + 16;
inline constexpr std::size_t kKeySize = 32;

inline constexpr Sentinel kFrameTooBig{"obfs: frame too big"};
inline constexpr Sentinel kMalformedStream{"obfs: malformed stream"};

struct Options {
  Options() {}  // not an aggregate: GCC 12 destroys brace-initialised coroutine arguments twice
  // The cover loop waits coverDelayMin + r, r uniform in [0, coverDelaySpread), between cover
  // frames, and sends coverSizeMin + s zero bytes, s uniform in [0, coverSizeSpread).
  bool cover = true;
  std::chrono::milliseconds coverDelayMin{3000};
  std::chrono::milliseconds coverDelaySpread{6000};
  std::size_t coverSizeMin = 64;
  std::size_t coverSizeSpread = 1400;
  // Passed to the TCP dial (after bind, before connect), e.g. to bind the socket to an interface.
  std::function<Error(int fd)> control;
};

// Which key a side seals with: the client seals with key A ("a to b") and opens with key B
// ("b to a"); the bridge the other way round.
enum class Side { kClient, kBridge };

// The two directional keys of one connection.
struct Keys {
  std::array<uint8_t, kKeySize> a{};  // info "a to b": client → bridge
  std::array<uint8_t, kKeySize> b{};  // info "b to a": bridge → client
};

// A fresh X25519 private key from the system's random source, clamped as RFC 7748 says, and its
// public key.
struct KeyPair {
  std::array<uint8_t, kKeySize> priv{};
  std::array<uint8_t, kKeySize> pub{};
};
KeyPair generateKeyPair();

// Shared secret = X25519(priv, peer_pub) (a peer key that gives no valid secret fails with
// "obfs: bad X25519: ..."), then both keys with HKDF-SHA3-256 and the salt "tarnek/mask/r2".
Result<Keys> derive(std::span<const uint8_t, kKeySize> priv, std::span<const uint8_t, kKeySize> peerPub);

// An established obfuscated connection. Addresses and deadlines are those of the TCP connection
// underneath. It has no half-close. Close ends the cover loop; a later read with nothing buffered
// returns end-of-file.
class Conn : public varkel::Conn {
 protected:
  Conn() = default;
};

using ConnPtr = std::shared_ptr<Conn>;

// Wraps an already keyed connection (used by the handshakes below; also by tests and fuzzers
// that supply their own keys) and starts the cover loop when opts.cover is set.
ConnPtr makeConn(varkel::ConnPtr raw, const Keys& keys, Side side, const Options& opts);

// Opens a TCP connection to addr ("host:port") within limit, bound to localIP when it is not
// empty, and runs the client handshake under a deadline of now + limit. Connect errors are
// returned unchanged; on a handshake failure the TCP connection is closed.
Task<Result<ConnPtr>> dialWithLocal(std::string addr, std::string localIP, std::chrono::steady_clock::duration limit,
                                    Options opts);

// The client handshake over an open connection: send our public key, read the bridge's 32
// bytes, derive. Clears no deadline and closes nothing on failure (dialWithLocal does).
Task<Result<ConnPtr>> clientHandshake(varkel::ConnPtr raw, Options opts);

// The bridge side: read the client's 32-byte key, send ours, derive with the opposite
// assignment. Runs under a deadline of now + limit, cleared on success; on failure the
// connection is closed.
Task<Result<ConnPtr>> acceptBridge(varkel::ConnPtr raw, std::chrono::steady_clock::duration limit, Options opts);

}  // namespace varkel::obfs
