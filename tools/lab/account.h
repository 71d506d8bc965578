// The lab account backend: the JSON account API the client signs in to, with its state in SQLite,
// an admin surface under /lab/ for tests and the run command, and the signed cloud-function line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varkel::lab {

// Seals a node credential for one sign-in: standard Base64 of nonce (12) | AES-256-GCM ciphertext |
// tag (16), keyed with SHA-256(secret | token). Only the holder of that token (and the secret)
// opens it.
std::string seal_credential(std::string_view secret, std::string_view token, std::string_view plaintext);

// Password hashing: PBKDF2-HMAC-SHA256, 32-byte output.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations);

// AWS Signature Version 4 pieces for the one request shape of the cloud-function line.
std::string sha256_hex_of(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
// k4 of the chained derivation: AWS4+secret → date → region → service → "aws4_request".
std::string sigv4_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                              std::string_view service);

}  // namespace varkel::lab
