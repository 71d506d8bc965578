// The lab's cloud-function endpoint: stands in for the regional Invoke API of the cloud-function
// line. It checks the request's Signature Version 4 from the bytes it received and answers 403
// with the reason when anything differs; a good request gets the configuration document the way
// the function answers it (an HTTP API proxy answer).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/runtime.h"

namespace varkel::lab {

struct LambdaKey {
  std::string id;
  std::string secret;
};

// The key text "ID:SECRET", each half trimmed, upper-cased and Base32-decoded (standard alphabet,
// no padding). Errors: "invalid obfs_key format", "invalid access key id: ...", "invalid secret
// access key: ...".
Result<LambdaKey> decode_lambda_key(std::string_view text);

// The event the client sends, byte for byte.
std::string expected_lambda_event();

struct LambdaCall {
  std::string method;
  std::string target;                          // as received: path and any query
  std::map<std::string, std::string> headers;  // names lower-cased, first value of each
  std::string body;
};

// Why the call is refused; empty when its signature, headers and body are all as signed by the
// holder of key for function at now (Unix seconds).
std::string lambda_call_problem(const LambdaCall& call, const LambdaKey& key, std::string_view function, int64_t now);

// What the function answers a good call with: the configuration document as an HTTP API proxy
// answer ("proxy"), in the backend's envelope ("envelope"), bare ("plain"), or the function
// failing ("error": the Invoke API's X-Amz-Function-Error header and an error body).
struct LambdaAnswer {
  std::string form = "proxy";
  json document;
};

class LambdaEndpoint {
 public:
  LambdaEndpoint(LambdaKey key, std::string function, std::function<LambdaAnswer()> answer)
      : key_(std::move(key)), function_(std::move(function)), answer_(std::move(answer)) {}
  Task<void> serve(asio::ip::tcp::socket socket);

 private:
  LambdaKey key_;
  std::string function_;
  std::function<LambdaAnswer()> answer_;
};

}  // namespace varkel::lab
