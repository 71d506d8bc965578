// The cloud-function line: the configuration document fetched by invoking a function through the
// Lambda Invoke API, signed with AWS Signature Version 4 for this one request shape.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace varkel::apibase {

inline constexpr char kLambdaRegion[] = "ap-east-1";
inline constexpr char kLambdaService[] = "lambda";
inline constexpr char kLambdaSignedHeaders[] = "content-type;host;x-amz-date;x-amz-invocation-type";

struct AwsKey {
  std::string id;
  std::string secret;
};

// The key text "ID:SECRET": split at the first ':', each half trimmed, upper-cased and decoded as
// Base32 (standard alphabet, no padding).
Result<AwsKey> awsKeyFromText(std::string_view text);
// The key in use: VARKEL_LAMBDA_KEY when set, else the build's key (kept masked in the program).
Result<AwsKey> awsKey();

std::string sha256Hex(std::string_view data);
std::string hmacRaw(std::string_view key, std::string_view data);

// The function's event (HTTP API payload 2.0), members in their fixed order.
Result<std::string> buildLambdaEvent(std::string_view method, std::string_view path, std::string_view query,
                                     std::string_view body);

// The Invoke URL of the function under endpoint (scheme and host, e.g. https://lambda.ap-east-1...).
std::string lambdaInvokeURL(std::string_view endpoint, std::string_view function);

// Every step of the signature, kept apart so each can be checked against known answers.
struct LambdaSignature {
  std::string amzDate;  // 20250301T080509Z
  std::string date;     // 20250301
  std::string canonicalRequest;
  std::string scope;
  std::string stringToSign;
  std::string signingKey;  // raw bytes
  std::string signature;   // lower-case hex
  std::string authorization;
};

// The scope, string to sign, signing key and signature of a canonical request (any region and
// service), filled into sig; sig.amz_date must be set.
void sigv4Sign(const AwsKey& key, std::string_view region, std::string_view service, LambdaSignature& sig);

// Signs a POST of payload to url (whose host and escaped path go into the canonical request) at
// the given time. Fails only when url has no host.
Result<LambdaSignature> lambdaSignWith(const AwsKey& key, std::string_view url, std::string_view payload,
                                       std::chrono::system_clock::time_point at);

// The headers of a signed invocation, in the order sent: content-type, x-amz-invocation-type,
// x-amz-date, authorization.
Result<std::vector<std::pair<std::string, std::string>>> lambdaSign(std::string_view url, std::string_view payload,
                                                                    std::chrono::system_clock::time_point at);

}  // namespace varkel::apibase
