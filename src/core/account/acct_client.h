// The account API client: the one way every account request reaches the backend. It keeps the
// base URL, sends each request through one of its two HTTP clients (the cookie-jar client for the
// sign-in family, the plain one for the rest), decodes the backend's envelope, and asks the
// refresh hook for a new base once after a transport failure.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/http_client.h"
#include "lib/base/json.h"
#include "lib/base/runtime.h"

namespace varkel::account {

// The backend's envelope: code 200 success, 301 the sign-in token is no longer valid, any other
// value a failure that msg explains. data is the raw payload (null when absent).
struct ApiResp {
  int64_t code = 0;
  std::string msg;
  json data;
};

// Largest backend answer read; a longer one is cut there and decoded as it is.
inline constexpr std::size_t kAcctMaxAnswer = 1u << 20;
// Overall limit of one account request.
inline constexpr std::chrono::seconds kAcctTimeout{20};
// Most bytes of a backend's own text that an error or message carries.
inline constexpr std::size_t kAcctMaxEcho = 200;

// A token that cannot go into a header as it is.
inline constexpr Sentinel kAcctBadToken{"sign-in token holds control or non-ASCII bytes"};
// No envelope: "bad backend response: %q (%w)".
inline constexpr Sentinel kAcctBadResponse{"bad backend response"};

// Decodes an answer body as the envelope. Failure: "bad backend response: %q (%w)" with the body
// trimmed of white space and cut to 120 bytes, and the decode error (itself cut short).
Result<ApiResp> decodeEnvelope(std::string_view body);
// The "field" member of an object data, or "".
std::string splitField(const json& data);
// s cut to at most n bytes without splitting a UTF-8 sequence.
std::string cutUTF8(std::string_view s, std::size_t n);
// A token goes into the Authorization header only when it is printable ASCII.
bool tokenSendable(std::string_view token);

// One request as the client sends it.
struct AcctRequest {
  bool jar = false;  // the cookie-jar client
  std::string method = "GET";
  std::string path;          // relative to the base, no leading "/", may carry a query
  std::string token;         // may be empty
  std::optional<json> body;  // encoded as JSON when present
};

// The outcome of call and attempt: the envelope, or err (then code 0 and empty msg and data).
struct AcctResult {
  int64_t code = 0;
  std::string msg;
  json data;
  Error err;
};

class AcctClient {
 public:
  // One HTTP exchange; the default sends it with the client the flag picks.
  using Sender = std::function<Task<Result<HttpResponse>>(bool jar, HttpRequest req)>;

  // base: the API URL ("/" appended when missing). Requests run on ex's loop.
  AcctClient(const asio::any_io_executor& ex, std::string_view base);
  // Tests put their own exchange in place of the HTTP clients.
  AcctClient(Sender sender, std::string_view base);

  // Ignores "", appends "/" when missing.
  void setBase(std::string_view url);
  std::string currentBase() const;

  // Given the base that failed, answers whether the base has changed since; may be absent.
  std::function<Task<bool>(std::string)> refresh;

  Task<AcctResult> call(AcctRequest req);
  // One exchange without retry.
  Task<AcctResult> attempt(const AcctRequest& req);

 private:
  mutable std::shared_mutex baseMu_;
  std::string base_;
  std::shared_ptr<HttpClient> jc_, pc_;
  Sender send_;
};

// True when err means the request never produced an answer from the server (connection, TLS,
// time-out): the kind of failure that makes the base suspect.
bool acctTransportError(const Error& err);

}  // namespace varkel::account
