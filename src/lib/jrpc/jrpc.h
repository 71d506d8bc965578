// Minimal JSON-RPC over HTTP: one POST per call to the endpoint, {"method", "params", "id"} out,
// {"result", "error", "id"} back.
//
// Call's failures:
//   HTTP exchange fails or times out      "jrpc: <method>: <cause>"
//   status other than 200                 "jrpc: <method>: http <code>: <body>"
//   body is not a JSON-RPC response       "jrpc: <method>: bad response: <decoder error>"
//   the response carries "error"          exactly that text (callers look for words in it)
//   the result does not fit the record    the record decoder's error; a missing "result" reads
//                                         "unexpected end of JSON input"
// Nothing is retried. Calls run on the calling coroutine's loop and never hold a thread while the
// broker answers. A Client is used from one loop (its id counter has no lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/http_client.h"
#include "lib/base/json.h"

namespace varkel::jrpc {

// Broker calls are bounded by this whole-exchange time-out.
inline constexpr std::chrono::seconds kBrokerTimeout{30};

struct Request {
  std::string method;
  std::string params = "{}";  // the parameter record's JSON text
  uint64_t id = 0;
};

struct Response {
  std::optional<json> result;        // absent when the body has no "result" member
  std::optional<std::string> error;  // absent (or JSON null) means success
  uint64_t id = 0;                   // echo of the request's id; not checked
};

// {"method":...,"params":...,"id":...}; params is embedded as it stands and must be JSON text.
std::string encodeRequest(const Request& req);
// One response object from the start of body (trailing bytes are ignored, like a stream decoder);
// keys match case-insensitively. Errors are the decoder's text, without the "jrpc:" prefix.
Result<Response> decodeResponse(std::string_view body);

// The server side (the lab broker).
Result<Request> decodeRequest(std::string_view body);
// {"id":...,"result":...} on success, {"id":...,"error":"..."} on failure.
std::string encodeResponse(const Response& resp);

// A call without parameters sends {}.
struct NoParams {};
inline constexpr NoParams kNoParams{};

// Raw JSON parameters and results.
Result<std::string> marshal(const json& v);
Result<std::string> marshal(NoParams);
Error unmarshal(const json& j, json& out);

class Client {
 public:
  // endpoint is used exactly as given (no path added). hc carries the time-out and proxy settings
  // and must run on the loop of the coroutines that call.
  Client(std::string endpoint, std::shared_ptr<HttpClient> hc);
  // A client whose calls are bounded by timeout (kBrokerTimeout for the broker); each call makes
  // its HTTP client on the calling coroutine's executor.
  explicit Client(std::string endpoint, std::chrono::milliseconds timeout = kBrokerTimeout);

  // Calls method with params (any record with a marshal overload, a json value or kNoParams) and
  // decodes the result into *result with unmarshal (records of lib/protocol, or json). A null
  // result pointer ignores the result. params and result must stay alive until the await ends.
  // Cancelling the awaiting coroutine abandons the exchange.
  template <class P, class R>
  Task<Error> Call(std::string method, const P& params, R* result);
  template <class P>
  Task<Error> Call(std::string method, const P& params) {
    return Call(std::move(method), params, static_cast<json*>(nullptr));
  }

  // The call below every typed Call: paramsJSON is sent as "params"; decode, when set, receives
  // the "result" member.
  Task<Error> callText(std::string method, std::string paramsJSON, std::function<Error(const json&)> decode);

  const std::string& endpoint() const { return endpoint_; }
  uint64_t idCounter() const { return idCounter_; }

 private:
  std::string endpoint_;
  std::shared_ptr<HttpClient> hc_;
  std::chrono::milliseconds timeout_{0};
  uint64_t idCounter_ = 0;
};

template <class P, class R>
Task<Error> Client::Call(std::string method, const P& params, R* result) {
  Result<std::string> p = marshal(params);  // found by argument-dependent lookup for records
  if (!p.ok()) co_return p.error();
  std::function<Error(const json&)> decode;
  if (result != nullptr) decode = [result](const json& j) { return unmarshal(j, *result); };
  co_return co_await callText(std::move(method), std::move(*p), std::move(decode));
}

}  // namespace varkel::jrpc
