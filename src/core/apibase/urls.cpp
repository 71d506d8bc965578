#include "core/apibase/urls.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "lib/base/json.h"
#include "lib/base/text.h"

namespace varkel::apibase {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A part that is absent and one that can't be read both give "". libcurl allocates the text, so it
// is copied and then released with curl_free.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

bool hasControl(std::string_view s) {
  // Without the cast, UTF-8 bytes would be negative where char is signed and would count as
  // control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Relies on parseURL having lowercased the scheme.
bool isHTTP(const ParsedURL& u) { return (u.scheme == "http" || u.scheme == "https") && !u.hostname.empty(); }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<ParsedURL> parseURL(std::string_view text) {
  if (text.empty() || hasControl(text) || text.find(' ') != std::string_view::npos) return std::nullopt;
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string s(text);
  // Any scheme parses so that callers can tell "ftp://x" (a URL, wrong scheme) from junk.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  ParsedURL p;
  p.scheme = text::asciiLower(part(u.get(), CURLUPART_SCHEME));
  p.hostname = part(u.get(), CURLUPART_HOST);
  p.host = p.hostname;
  if (p.hostname.size() >= 2 && p.hostname.front() == '[' && p.hostname.back() == ']') {
    p.hostname = p.hostname.substr(1, p.hostname.size() - 2);
  }
  // libcurl reads "https:///x" as host x; the address has no host.
  if (auto sep = text.find("://"); sep != std::string_view::npos && text.substr(sep + 3, 1) == "/") {
    p.host.clear();
    p.hostname.clear();
  }
  std::string port = part(u.get(), CURLUPART_PORT);
  if (!port.empty()) p.host += ":" + port;
  p.path = part(u.get(), CURLUPART_PATH);
  return p;
}

std::optional<std::string> resolveReference(std::string_view base, std::string_view ref) {
  if (hasControl(ref)) return std::nullopt;
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string b(base), r(ref);
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out = part(u.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string trimSpace(std::string_view s) { return std::string(text::trimSpace(s)); }

std::string trimRightSlashes(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && s[e - 1] == '/') e--;
  return std::string(s.substr(0, e));
}

bool validURL(std::string_view text) {
  if (text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos) return false;
  auto p = parseURL(text::trimSpace(text));
  return p && isHTTP(*p);
}

std::string urlSchemeHost(std::string_view text) {
  auto p = parseURL(text::trimSpace(text));
  if (!p || !isHTTP(*p)) return "";
  return p->scheme + "://" + p->host;
}

std::string apiConfigURL(std::string_view text) {
  std::string t = trimRightSlashes(text);
  if (endsWith(t, "/api")) return t + "/config";
  return t + "/api/config";
}

std::string apiURLToBase(std::string_view text) {
  std::string t = trimRightSlashes(text::trimSpace(text));
  if (endsWith(t, "/api")) t.resize(t.size() - 4);
  return t;
}

std::string apiBaseToURL(std::string_view text) {
  std::string t = trimRightSlashes(text::trimSpace(text));
  if (!t.empty() && !endsWith(t, "/api")) t += "/api";
  return t;
}

bool isLocalURL(std::string_view text) {
  auto p = parseURL(text);
  if (!p) return false;
  return p->hostname == "127.0.0.1" || p->hostname == "::1" || p->hostname == "localhost";
}

bool equalURL(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  auto norm = [](std::string_view s) {
    std::string t = trimSpace(text::asciiLower(s));
    auto p = parseURL(t);
    if (!p) return t;
    return trimRightSlashes(p->scheme + "://" + p->host + p->path);
  };
  return norm(a) == norm(b);
}

std::string shortHost(std::string_view text) {
  auto p = parseURL(text);
  if (!p || p->host.empty()) return "";
  return "(" + p->host + ")";
}

std::optional<std::string> parseFirstAPI(std::string_view document) {
  auto j = parseJSON(document);
  if (!j || !j->is_object()) return std::nullopt;
  const json* api = findKey(*j, "api");
  if (api == nullptr || !api->is_string()) return std::nullopt;
  std::string v = trimSpace(api->get<std::string>());
  if (v.empty() || !validURL(v)) return std::nullopt;
  return trimRightSlashes(v);
}

// Stricter than validURL about padding: the text isn't trimmed, so a leading or trailing blank
// makes it false.
bool safeHTTPURL(std::string_view text) {
  auto p = parseURL(text);
  return p && isHTTP(*p);
}

}  // namespace varkel::apibase
