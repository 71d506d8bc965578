// HTTP proxy wire format: reading the request head and planning CONNECT or absolute-form requests.
#include "core/traffic/httpproxy.h"

#include <algorithm>
#include <optional>

#include "lib/base/tcp.h"
#include "lib/base/text.h"

namespace varkel::traffic::httpproxy {

namespace {

constexpr std::string_view kHeadTerminator = "\r\n\r\n";

// authority with defaultPort added when it names none: a bare name or address, or a bracketed
// IPv6 address. Anything else (an unbracketed IPv6 literal among them) is left as it is and fails
// the split.
std::string withPort(std::string_view authority, std::string_view defaultPort) {
  bool bracketed = authority.size() >= 2 && authority.front() == '[' && authority.back() == ']';
  if (authority.find(':') == std::string_view::npos || bracketed) {
    return std::string(authority) + ":" + std::string(defaultPort);
  }
  return std::string(authority);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Offset just after the first "//" that has at least one character after it, or npos.
std::size_t authorityStart(std::string_view target) {
  auto i = target.find("//");
  if (i == std::string_view::npos || i + 2 >= target.size()) return std::string_view::npos;
  return i + 2;
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

std::size_t headEnd(ByteSpan buf) {
  std::string_view s = asText(buf);
  auto i = s.find(kHeadTerminator);
  return i == std::string_view::npos ? std::string_view::npos : i + kHeadTerminator.size();
}

Task<Result<Bytes>> readHead(Conn& c, std::chrono::steady_clock::duration timeout) {
  c.setReadDeadline(Clock::now() + timeout);
  Bytes buf;
  buf.reserve(kHeadChunk);
  Error err;
  for (;;) {
    std::size_t old = buf.size();
    buf.resize(old + kHeadChunk);
    IoResult r = co_await c.read(std::span<uint8_t>(buf.data() + old, kHeadChunk));
    buf.resize(old + r.n);
    if (!r.ok()) {
      err = r.err;
      break;
    }
    // The head may end anywhere in what arrived (a body or a TLS hello can come in the same
    // read), so look for the terminator in the new bytes plus the three before them.
    std::size_t from = old >= 3 ? old - 3 : 0;
    if (headEnd(ByteSpan(buf).subspan(from)) != std::string_view::npos) break;
    if (buf.size() > kMaxHead) {
      err = Error("http proxy: request head too large");
      break;
    }
  }
  c.setReadDeadline(kNoDeadline);
  if (err) co_return err;
  co_return buf;
}

RequestLine parseRequestLine(ByteSpan buf) {
  std::string_view line = asText(buf);
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  std::string_view words[2];
  for (auto& w : words) {
    while (!line.empty() && text::isSpace(line.front())) line.remove_prefix(1);
    std::size_t n = 0;
    while (n < line.size() && !text::isSpace(line[n])) ++n;
    w = line.substr(0, n);
    line.remove_prefix(n);
  }
  return RequestLine{words[0], words[1]};
}

std::string hostFromAbsolute(std::string_view target) {
  auto start = authorityStart(target);
  if (start == std::string_view::npos) return {};
  std::string_view rest = target.substr(start);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string originOf(std::string_view target) {
  auto start = authorityStart(target);
  if (start == std::string_view::npos) return std::string(target);
  std::string_view rest = target.substr(start);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(rest.substr(slash));
}

Plan planRequest(ByteSpan buf) {
  Plan p;
  RequestLine rl = parseRequestLine(buf);

  if (rl.method == "CONNECT") {
    p.kind = Plan::Kind::kConnect;
    p.target = withPort(text::trimSpace(rl.target), "443");
    auto hp = splitHostPort(p.target);
    if (!hp.ok()) return Plan{};  // kBadRequest: a host that does not split is never dialled
    p.host = std::move(hp->host);
    // Bytes the client sent after the head without waiting for the 200 (an eager TLS hello)
    // belong to the tunnel.
    if (auto end = headEnd(buf); end != std::string_view::npos) {
      auto rest = buf.subspan(end);
      p.first.assign(rest.begin(), rest.end());
    }
    return p;
  }

  std::string authority = hostFromAbsolute(rl.target);
  if (authority.empty()) return p;  // kBadRequest
  authority = withPort(authority, startsWithNoCase(rl.target, "https://") ? "443" : "80");
  auto hp = splitHostPort(authority);
  if (!hp.ok()) return p;  // kBadRequest
  p.kind = Plan::Kind::kForward;
  p.host = std::move(hp->host);
  p.target = std::move(authority);

  // Only the request line changes: origin form, and HTTP/1.1 whatever the client spoke. Header
  // lines, the blank line and anything that came with them follow byte for byte.
  std::string_view all = asText(buf);
  auto lf = all.find('\n');
  std::string_view rest = lf == std::string_view::npos ? std::string_view{} : all.substr(lf + 1);
  std::string origin = originOf(rl.target);
  p.first.reserve(rl.method.size() + 1 + origin.size() + 11 + rest.size());
  append(p.first, rl.method);
  append(p.first, " ");
  append(p.first, origin);
  append(p.first, " HTTP/1.1\r\n");
  append(p.first, rest);
  return p;
}

}  // namespace varkel::traffic::httpproxy
