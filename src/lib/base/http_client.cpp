#include "lib/base/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace varkel {

namespace {

std::once_flag g_curl_once;

void global_init() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string method_title(const std::string& m) {
  // Go prints the method with only its first letter upper-case: Get, Post, Put.
  std::string out;
  for (std::size_t i = 0; i < m.size(); i++) {
    char c = m[i];
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

struct Transfer {
  HttpResponse* resp;
  std::size_t max_body;
  bool too_large = false;
  const std::atomic<bool>* cancel;
};

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  if (t->max_body != 0 && t->resp->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->resp->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (redirect or 100-continue): start over.
    t->resp->headers.clear();
    auto sp = line.find(' ');
    t->resp->status_text = sp == std::string::npos ? "" : line.substr(sp + 1);
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b);
    t->resp->headers.emplace(std::move(name), std::move(value));
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel != nullptr && t->cancel->load() ? 1 : 0;
}

}  // namespace

std::string HttpResponse::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::mutex share_mu;
  static void lock(CURL*, curl_lock_data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_mu.lock();
  }
  static void unlock(CURL*, curl_lock_data, void* user) { static_cast<Impl*>(user)->share_mu.unlock(); }
};

HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  global_init();
  if (opts_.cookie_jar) {
    impl_->share = curl_share_init();
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  }
}

HttpClient::~HttpClient() {
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

Result<HttpResponse> HttpClient::request(const HttpRequest& req) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return Error("http: cannot create a request");
  HttpResponse resp;
  Transfer t{&resp, opts_.max_body, false, req.cancel.get()};
  char errbuf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // libcurl adds "Expect: 100-continue" to large bodies; Go's client never does.
  hdrs = curl_slist_append(hdrs, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_USERAGENT, opts_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // gzip etc., decoded transparently
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (opts_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  if (opts_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opts_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opts_.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opts_.verify_tls ? 2L : 0L);
  switch (opts_.proxy) {
    case HttpClientOptions::Proxy::kEnvironment:
      break;  // libcurl reads http_proxy / https_proxy / no_proxy itself
    case HttpClientOptions::Proxy::kFixed:
      curl_easy_setopt(h, CURLOPT_PROXY, opts_.proxy_url.c_str());
      break;
    case HttpClientOptions::Proxy::kNone:
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      break;
  }
  if (impl_->share != nullptr) {
    curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // enable the cookie engine
  }
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  // Whether the connection (TCP, and TLS for https) was set up before the request ended; libcurl
  // records the connect time only once every layer of the connection is up.
  curl_off_t connected_at = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_at);
  bool set_up = connected_at > 0;
  char* eff = nullptr;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) resp.effective_url = eff;
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);

  if (rc == CURLE_OK) return resp;
  std::string prefix = method_title(req.method) + " \"" + req.url + "\": ";
  if (t.too_large) return Error(prefix + "response body too large");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error(prefix + "context canceled", ErrKind::kCanceled);
  if (rc == CURLE_OPERATION_TIMEDOUT && !set_up && opts_.connect_timeout.count() > 0) {
    return Error(prefix + "connection set-up timed out (connect or TLS handshake)", ErrKind::kTimeout);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return Error(prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                 ErrKind::kTimeout);
  }
  std::string cause = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return Error(prefix + cause);
}

}  // namespace varkel
