// Outgoing HTTP(S) over libcurl. Requests are blocking: run them on the blocking pool
// (run_blocking) and cancel them through the request's flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace varkel {

struct HttpClientOptions {
  // Whole-request time-out (Go's http.Client.Timeout); zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit on setting up a connection, TCP connect and TLS handshake together; zero means only the
  // whole-request time-out applies.
  std::chrono::milliseconds connect_timeout{0};
  // Keeps cookies in memory across this client's requests.
  bool cookie_jar = false;
  enum class Proxy { kEnvironment, kFixed, kNone };
  Proxy proxy = Proxy::kEnvironment;
  std::string proxy_url;  // for kFixed
  bool verify_tls = true;
  bool follow_redirects = true;
  // Largest body read; a longer one fails the request. Zero means no limit.
  std::size_t max_body = 64u << 20;
  std::string user_agent = "varkel-client";
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set to true from any thread to abort the transfer.
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct HttpResponse {
  long status = 0;
  std::string status_text;                         // e.g. "200 OK"
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string effective_url;
  std::string header(const std::string& lower_name) const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocking. Errors read like Go's client: `Post "URL": <cause>`; a time-out has kind kTimeout,
  // a cancelled request kCanceled. Any HTTP status is a response, not an error.
  Result<HttpResponse> request(const HttpRequest& req);

  const HttpClientOptions& options() const { return opts_; }

 private:
  struct Impl;
  HttpClientOptions opts_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varkel
