// Outgoing HTTP(S) over libcurl, driven by the caller's event loop: libcurl's multi interface
// watches its sockets through Asio and its time-outs through a steady_timer, so a request never
// holds a thread while it waits for the network, and any number of requests run side by side on
// one loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/namespace.h"

namespace varkel::base {

struct HttpClientOptions {
  // Whole-request time-out, from connecting to the last byte of the body; zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit on setting up a connection, TCP connect and TLS handshake together; zero means only the
  // whole-request time-out applies.
  std::chrono::milliseconds connectTimeout{0};
  // Keeps cookies in memory across this client's requests.
  bool cookieJar = false;
  enum class Proxy { kEnvironment, kFixed, kNone };
  Proxy proxy = Proxy::kEnvironment;
  std::string proxyURL;  // for kFixed
  bool verifyTLS = true;
  bool followRedirects = true;
  // Largest body read; a longer one fails the request with kHttpBodyTooLarge. Zero means no limit.
  std::size_t maxBody = 64u << 20;
  // Instead of failing, a longer body is cut at max_body: the answer is its first max_body bytes
  // and the rest is not read (the connection is closed).
  bool cutBody = false;
  std::string userAgent = "varkel-client";
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string statusText;                           // e.g. "200 OK"
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string effectiveURL;
  std::string header(const std::string& lowerName) const;
};

// The answer's body was longer than the client's max_body (the server answered; the transport
// worked).
inline constexpr Sentinel kHttpBodyTooLarge{"response body over the size limit"};
// The request never reached the server (see httpNotConnected).
inline constexpr Sentinel kHttpNotConnected{"no connection to the server"};

class HttpClient {
 public:
  HttpClient(asio::any_io_executor ex, HttpClientOptions opts = {});
  // Requests still in flight end with kCanceled.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs on ex's loop (awaited from another loop, it moves there for the transfer); never blocks a
  // thread. A request is sent once: one other than GET, HEAD, OPTIONS or TRACE, or one with a
  // body, goes on a connection of its own that is closed after it, so the transport never
  // repeats it on another connection when the first one closes without an answer; the caller
  // decides whether it may be sent again.
  // Cancellation: the awaiting coroutine's cancellation slot (e.g. an || race with a timer, or a
  // cancelled parallel group) removes the transfer. Errors read `Post "URL": <cause>` (the
  // method with only its first letter upper-case); a time-out has kind kTimeout, a cancelled
  // request kCanceled. Any HTTP status is a response, not an error. Pass a named request
  // (std::move it): GCC 12 mishandles temporaries passed into coroutine calls.
  Task<Result<HttpResponse>> request(HttpRequest req);

  const HttpClientOptions& options() const;
  const asio::any_io_executor& executor() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// true when the failed request never reached the server: name resolution failed, the connection
// was refused or the connect/TLS set-up timed out. Callers retry non-idempotent requests on
// another server only then.
bool httpNotConnected(const Error& e);

// Process-wide: requests to hosts other than loopback leave through this network interface (empty:
// wherever the routes say). Global mode names the physical interface, so the client's own
// requests (broker, account) never enter the adapter's routes.
void setHTTPBindInterface(std::string name);

}  // namespace varkel::base
