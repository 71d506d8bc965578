// The lab's cloud-function endpoint and its signature check.
#include "tools/lab/account_lambda.h"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <ctime>

#include "lib/base/bytes.h"
#include "lib/base/gofmt.h"
#include "lib/base/log.h"
#include "tools/lab/account.h"
#include "tools/lab/lab.h"

namespace varkel::lab {

namespace http = boost::beast::http;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kRegion = "ap-east-1";
constexpr std::string_view kService = "lambda";
constexpr std::string_view kSignedHeaders = "content-type;host;x-amz-date;x-amz-invocation-type";
constexpr int64_t kClockSkew = 300;

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

Result<std::string> base32_decode(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return Error("illegal base32 data at input byte " + std::to_string(i));
    }
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be padding zeros of a whole final group.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0)
    return Error("illegal base32 data at input byte " + std::to_string(s.size()));
  return out;
}

Result<std::string> decode_half(std::string_view half) {
  std::string t = trim(half);
  for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto raw = base32_decode(t);
  if (!raw.ok()) return raw.error();
  if (raw->empty()) return Error("empty value");
  return raw;
}

// "20250301T080509Z" → Unix seconds; nullopt when malformed.
std::optional<int64_t> parse_amz_date(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  for (std::size_t i = 0; i < 15; i++) {
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(s.substr(at, n))); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  return static_cast<int64_t>(timegm(&tm));
}

std::string header(const LambdaCall& c, const std::string& name) {
  auto it = c.headers.find(name);
  return it == c.headers.end() ? std::string() : it->second;
}

}  // namespace

Result<LambdaKey> decode_lambda_key(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return Error("invalid obfs_key format");
  auto id = decode_half(text.substr(0, colon));
  if (!id.ok()) return Error("invalid access key id: " + id.error().text());
  auto secret = decode_half(text.substr(colon + 1));
  if (!secret.ok()) return Error("invalid secret access key: " + secret.error().text());
  return LambdaKey{*id, *secret};
}

std::string expected_lambda_event() {
  return R"({"version":"2.0","routeKey":"GET /config","rawPath":"/config","rawQueryString":"",)"
         R"("headers":{"accept":"application/json","content-type":"application/json"},)"
         R"("requestContext":{"http":{"method":"GET","path":"/config","protocol":"","sourceIp":"","userAgent":""}},)"
         R"("body":"","isBase64Encoded":false})";
}

std::string lambda_call_problem(const LambdaCall& call, const LambdaKey& key, std::string_view function, int64_t now) {
  if (call.method != "POST") return "method must be POST, got " + goQuote(call.method);
  std::string want_path = "/2015-03-31/functions/" + std::string(function) + "/invocations";
  std::string_view target = call.target;
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos && q + 1 < target.size()) return "query must be empty";
  if (path != want_path) return "path must be " + goQuote(want_path) + ", got " + goQuote(path);
  std::string content_type = header(call, "content-type");
  std::string invocation = header(call, "x-amz-invocation-type");
  std::string host = header(call, "host");
  std::string date = header(call, "x-amz-date");
  std::string auth = header(call, "authorization");
  if (content_type != "application/json") return "content-type must be application/json";
  if (invocation != "RequestResponse") return "x-amz-invocation-type must be RequestResponse";
  if (host.empty()) return "missing host header";
  auto when = parse_amz_date(date);
  if (!when) return "bad x-amz-date " + goQuote(date);
  if (*when < now - kClockSkew || *when > now + kClockSkew) return "request date is more than 5 minutes off";

  constexpr std::string_view kAlg = "AWS4-HMAC-SHA256 ";
  if (!std::string_view(auth).starts_with(kAlg)) return "authorization must use AWS4-HMAC-SHA256";
  std::string_view rest = std::string_view(auth).substr(kAlg.size());
  std::string credential, signed_headers, signature;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string item = trim(rest.substr(0, comma));
    if (item.starts_with("Credential=")) credential = item.substr(11);
    else if (item.starts_with("SignedHeaders=")) signed_headers = item.substr(14);
    else if (item.starts_with("Signature=")) signature = item.substr(10);
    else return "unexpected authorization item " + goQuote(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (signed_headers != kSignedHeaders) return "signed headers must be " + std::string(kSignedHeaders);
  std::string scope_date = date.substr(0, 8);
  std::string scope = scope_date + "/" + std::string(kRegion) + "/" + std::string(kService) + "/aws4_request";
  auto slash = credential.find('/');
  if (slash == std::string::npos) return "malformed credential";
  std::string key_id = credential.substr(0, slash);
  if (credential.substr(slash + 1) != scope) return "credential scope must be " + scope;
  if (!(key_id.size() == key.id.size() && CRYPTO_memcmp(key_id.data(), key.id.data(), key_id.size()) == 0)) {
    return "unknown access key id";
  }

  std::string canonical = "POST\n" + std::string(path) + "\n\n" + "content-type:" + content_type + "\n" +
                          "host:" + host + "\n" + "x-amz-date:" + date + "\n" + "x-amz-invocation-type:" + invocation +
                          "\n\n" + std::string(kSignedHeaders) + "\n" + sha256_hex_of(call.body);
  std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256_hex_of(canonical);
  std::string k = sigv4_signing_key(key.secret, scope_date, kRegion, kService);
  std::string raw = hmac_sha256(k, to_sign);
  std::string want = hexEncode(ByteSpan(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  if (!(signature.size() == want.size() && CRYPTO_memcmp(signature.data(), want.data(), want.size()) == 0)) {
    return "signature does not match";
  }
  if (call.body != expected_lambda_event()) return "body is not the expected event";
  return "";
}

Task<void> LambdaEndpoint::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const auto& req = parser.get();
    LambdaCall call;
    call.method = std::string(req.method_string());
    call.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      call.headers.emplace(name, std::string(f.value()));
    }
    call.body = req.body();
    std::string problem = lambda_call_problem(call, key_, function_, unix_now());
    http::response<http::string_body> res;
    res.version(req.version());
    res.set(http::field::server, "varkel-lab");
    res.set(http::field::content_type, "application/json");
    if (!problem.empty()) {
      logf("account: lambda: refused: {}", problem);
      res.result(http::status::forbidden);
      res.set("x-amzn-ErrorType", "InvalidSignatureException");
      res.body() = dumpCompact(json{{"message", problem}});
    } else {
      LambdaAnswer a = answer_();
      res.result(http::status::ok);
      if (a.form == "envelope") {
        res.body() = dumpCompact(json{{"code", 200}, {"msg", "ok"}, {"data", a.document}});
      } else if (a.form == "plain") {
        res.body() = dumpCompact(a.document);
      } else if (a.form == "error") {
        res.set("X-Amz-Function-Error", "Unhandled");
        res.body() = dumpCompact(json{{"errorMessage", "lab function failed"}, {"errorType", "Error"}});
      } else {
        res.body() = dumpCompact(json{{"statusCode", 200},
                                      {"headers", {{"content-type", "application/json"}}},
                                      {"body", dumpCompact(a.document)},
                                      {"isBase64Encoded", false}});
      }
    }
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace varkel::lab
