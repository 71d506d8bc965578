// The lab: stand-ins for the outside servers the client talks to (broker, bridge and exit), run as
// subcommands of the varkel-lab program for tests and the local demo. Everything listens on the
// addresses it is given; nothing here reaches beyond them.
//
// Tokens. The lab broker signs every token with an Ed25519 key (64-byte signature, the size of a
// token's "sig"); whoever admits streams (the lab exit) checks the signature with the matching
// public key and refuses expired tokens. The key lives in a key file shared by the lab programs
// (--key-file: 64 hex digits of the private seed, owner-only), or the exit takes the broker's
// public key as hex.
//   signed message = "varkel-lab token v1" 0x00 | uid (8 bytes big-endian) | exp (8 bytes
//                    big-endian, two's complement) | comment bytes
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/protocol/protocol.h"

// Subcommands of varkel-lab: each takes the arguments after its own name (argv[0] is the
// subcommand name) and returns the process exit status.
int run_broker(int argc, char** argv);
int run_bridge(int argc, char** argv);   // tools/lab/bridge.cpp
int run_account(int argc, char** argv);  // tools/lab/account.cpp

namespace varkel::lab {

// The broker's signing key.
class TokenSigner {
 public:
  // A fresh random key (tokens die with the process that made them).
  static TokenSigner generate();
  // Reads the key file, or creates it with a fresh key (mode 0600) when it does not exist yet.
  static Result<TokenSigner> load_or_create(const std::string& path);

  protocol::Signature sign(const protocol::Token& token) const;
  // Signs any other text the broker vouches for (the exit descriptor's name).
  protocol::Signature sign_text(std::string_view domain, std::string_view text) const;
  std::string public_key_hex() const;

 private:
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> public_{};
};

// The admitting side's key.
class TokenVerifier {
 public:
  // From the broker's key file (the same file the broker was given).
  static Result<TokenVerifier> from_key_file(const std::string& path);
  // From the broker's public key in hex (64 digits), as the broker logs it at start-up.
  static Result<TokenVerifier> from_public_hex(std::string_view hex);

  bool signature_ok(const protocol::Token& token) const;

 private:
  std::array<uint8_t, 32> public_{};
};

// Unix seconds now.
int64_t unix_now();

// Why the token is refused at now (Unix seconds): "invalid token" for a signature that does not
// verify, "token expired" once now >= exp; empty when the token is good. These are the texts the
// broker answers; the client looks for "invalid token" and "expired" in them.
std::string token_problem(const TokenVerifier& verifier, const protocol::Token& token, int64_t now);
inline bool lab_token_valid(const TokenVerifier& verifier, const protocol::Token& token, int64_t now) {
  return token_problem(verifier, token, now).empty();
}

// The exit's admission of a stream: its open payload must be an exit-route text (EncodeTarget)
// whose token is valid at now. The error says which check failed.
Result<protocol::ExitRoute> admit_route(const TokenVerifier& verifier, std::string_view payload, int64_t now);

}  // namespace varkel::lab
