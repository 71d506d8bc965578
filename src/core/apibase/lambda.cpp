#include "core/apibase/lambda.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "core/apibase/urls.h"
#include "lib/base/bytes.h"
#include "lib/base/json.h"

namespace varkel::apibase {
namespace {

// The build's key text "ID:SECRET" (each half Base32) is kept as the XOR of these two 97-byte
// constants, so it never appears as one string in the program. The pair below holds the lab's
// default key (id AKIAVARKELLAB0000001); a release build replaces both.
constexpr std::size_t kKeyLen = 97;
constexpr std::array<unsigned char, kKeyLen> kKeyA = {
    0xf1, 0x87, 0x75, 0x9e, 0x7b, 0x1e, 0x8c, 0xb2, 0x33, 0x50, 0x99, 0x74, 0x33, 0x77, 0x7b, 0x20, 0x1c,
    0xd4, 0x65, 0x75, 0x47, 0x68, 0x71, 0xfd, 0x65, 0x44, 0xd4, 0xf5, 0x97, 0xdb, 0xaf, 0xa0, 0x29, 0x68,
    0xb0, 0x5d, 0xea, 0xf6, 0xf7, 0xf9, 0xc0, 0x45, 0xc7, 0x3e, 0x13, 0xe8, 0xc4, 0xbb, 0xf7, 0x65, 0x10,
    0x06, 0xb5, 0x34, 0x22, 0xf8, 0x89, 0xb7, 0x3e, 0xef, 0xd9, 0xec, 0xb9, 0xda, 0x39, 0x81, 0x5e, 0x7d,
    0x89, 0xea, 0x98, 0x47, 0xb8, 0x2e, 0xe9, 0x99, 0xc9, 0xb5, 0xde, 0xac, 0x16, 0x0b, 0xfd, 0x51, 0x96,
    0xbe, 0x6b, 0x92, 0xe4, 0xcb, 0xa9, 0x44, 0x4c, 0x9e, 0xe4, 0x36, 0xdd};
constexpr std::array<unsigned char, kKeyLen> kKeyB = {
    0xb8, 0xc1, 0x33, 0xcb, 0x28, 0x4f, 0xc7, 0xe5, 0x7a, 0x16, 0xd3, 0x31, 0x64, 0x25, 0x30, 0x6d, 0x56,
    0x86, 0x24, 0x20, 0x02, 0x25, 0x33, 0xac, 0x22, 0x05, 0x8d, 0xb1, 0xd6, 0x96, 0xed, 0xf2, 0x13, 0x27,
    0xea, 0x0c, 0xb2, 0xb3, 0xc5, 0xca, 0x86, 0x0b, 0x96, 0x69, 0x44, 0xb1, 0x9d, 0xf7, 0xb4, 0x23, 0x46,
    0x51, 0xf2, 0x02, 0x11, 0xcb, 0xd8, 0xfa, 0x74, 0xbe, 0x8e, 0xab, 0x8b, 0x80, 0x77, 0xcc, 0x10, 0x2a,
    0xce, 0xdc, 0xad, 0x0b, 0xfd, 0x68, 0xbf, 0xcd, 0x81, 0xfe, 0xed, 0xf8, 0x52, 0x44, 0xaf, 0x04, 0xc1,
    0x88, 0x58, 0xc0, 0xaa, 0x85, 0xe7, 0x17, 0x14, 0xcd, 0xa9, 0x74, 0x8f};

std::string maskedKey() {
  std::string out(kKeyLen, '\0');
  for (std::size_t i = 0; i < kKeyLen; i++) out[i] = static_cast<char>(kKeyA[i] ^ kKeyB[i]);
  return out;
}

Result<std::string> base32Decode(std::string_view in) {
  if (in.empty()) return makeError("empty value");
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return makeError(fmt::format("illegal base32 data at input byte {}", i));
    }
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // Unpadded input may end only on a whole-byte boundary (leftover bits 0..4, all zero).
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) {
    return makeError(fmt::format("illegal base32 data at input byte {}", in.size() - 1));
  }
  if (out.empty()) return makeError("empty value");
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string hexOf(std::string_view raw) { return hexEncode(asBytes(raw)); }

}  // namespace

Result<AwsKey> awsKeyFromText(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return makeError("invalid obfs_key format");
  auto id = base32Decode(upper(trimSpace(text.substr(0, colon))));
  if (!id) return wrap("invalid access key id: ", id.error());
  // The id goes into the authorization header as it is: only printable ASCII may.
  for (unsigned char c : *id) {
    if (c < 0x21 || c > 0x7e) return makeError("invalid access key id: not printable text");
  }
  auto secret = base32Decode(upper(trimSpace(text.substr(colon + 1))));
  if (!secret) return wrap("invalid secret access key: ", secret.error());
  return AwsKey{std::move(*id), std::move(*secret)};
}

Result<AwsKey> awsKey() {
  if (const char* env = std::getenv("VARKEL_LAMBDA_KEY"); env != nullptr) return awsKeyFromText(env);
  return awsKeyFromText(maskedKey());
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hexOf(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string hmacRaw(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<std::string> buildLambdaEvent(std::string_view method, std::string_view path, std::string_view query,
                                     std::string_view body) {
  try {
    ordered_json headers = ordered_json::object();
    headers["accept"] = "application/json";
    headers["content-type"] = "application/json";
    ordered_json http = ordered_json::object();
    http["method"] = method;
    http["path"] = path;
    http["protocol"] = "";
    http["sourceIp"] = "";
    http["userAgent"] = "";
    ordered_json ev = ordered_json::object();
    ev["version"] = "2.0";
    ev["routeKey"] = fmt::format("{} {}", method, path);
    ev["rawPath"] = path;
    ev["rawQueryString"] = query;
    ev["headers"] = std::move(headers);
    ev["requestContext"] = ordered_json{{"http", std::move(http)}};
    ev["body"] = body;
    ev["isBase64Encoded"] = false;
    return ev.dump();
  } catch (const std::exception& e) { return makeError(std::string("build lambda event: ") + e.what()); }
}

std::string lambdaInvokeURL(std::string_view endpoint, std::string_view function) {
  return fmt::format("{}/2015-03-31/functions/{}/invocations", trimRightSlashes(trimSpace(endpoint)), function);
}

void sigv4Sign(const AwsKey& key, std::string_view region, std::string_view service, LambdaSignature& s) {
  s.date = s.amzDate.substr(0, 8);
  s.scope = fmt::format("{}/{}/{}/aws4_request", s.date, region, service);
  s.stringToSign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", s.amzDate, s.scope, sha256Hex(s.canonicalRequest));
  std::string k1 = hmacRaw("AWS4" + key.secret, s.date);
  std::string k2 = hmacRaw(k1, region);
  std::string k3 = hmacRaw(k2, service);
  s.signingKey = hmacRaw(k3, "aws4_request");
  s.signature = hexOf(hmacRaw(s.signingKey, s.stringToSign));
  s.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", key.id, s.scope,
                                kLambdaSignedHeaders, s.signature);
}

Result<LambdaSignature> lambdaSignWith(const AwsKey& key, std::string_view url, std::string_view payload,
                                       std::chrono::system_clock::time_point at) {
  auto u = parseURL(url);
  if (!u || u->host.empty()) return makeError(fmt::format("lambda: no host in {}", url));
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  LambdaSignature s;
  s.amzDate = buf;
  s.date = s.amzDate.substr(0, 8);
  // curl keeps the path as escaped on the wire, which is what the canonical request must carry.
  std::string path = u->path.empty() ? "/" : u->path;
  s.canonicalRequest = fmt::format(
      "POST\n{}\n\ncontent-type:application/"
      "json\nhost:{}\nx-amz-date:{}\nx-amz-invocation-type:RequestResponse\n\n{}\n{}",
      path, u->host, s.amzDate, kLambdaSignedHeaders, sha256Hex(payload));
  sigv4Sign(key, kLambdaRegion, kLambdaService, s);
  return s;
}

Result<std::vector<std::pair<std::string, std::string>>> lambdaSign(std::string_view url, std::string_view payload,
                                                                    std::chrono::system_clock::time_point at) {
  auto key = awsKey();
  if (!key) return key.error();
  auto s = lambdaSignWith(*key, url, payload, at);
  if (!s) return s.error();
  return std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                          {"x-amz-invocation-type", "RequestResponse"},
                                                          {"x-amz-date", s->amzDate},
                                                          {"authorization", s->authorization}};
}

}  // namespace varkel::apibase
