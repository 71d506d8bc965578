// SOCKS5 wire format: greeting, request and replies.
#include "core/traffic/socks5.h"

#include <cstdio>

#include "lib/base/bytes.h"
#include "lib/base/tcp.h"

namespace varkel::traffic::socks5 {

Reply makeReply(ReplyCode code) {
  return Reply{kVersion, static_cast<uint8_t>(code), 0x00, kAtypIPv4, 0, 0, 0, 0, 0, 0};
}

Task<Error> readGreeting(Conn& c) {
  std::array<uint8_t, 2> head{};
  if (Error err = co_await readFull(c, head)) co_return err;
  if (head[0] != kVersion) co_return Error("socks5: unsupported version " + std::to_string(head[0]));
  // The method list is read only to get past it: "no authentication" is answered regardless.
  std::array<uint8_t, 255> methods{};
  co_return co_await readFull(c, std::span<uint8_t>(methods.data(), head[1]));
}

std::string ipv4Text(std::span<const uint8_t, 4> a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return buf;
}

std::string ipv6Text(std::span<const uint8_t, 16> a) {
  // ::ffff:a.b.c.d is an IPv4 destination and is routed by its dotted text.
  bool mapped = a[10] == 0xff && a[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = a[i] == 0;
  if (mapped) return ipv4Text(a.subspan<12, 4>());

  // RFC 5952 form: lower-case hex groups without leading zeros, the first longest run of two or
  // more zero groups written as "::". Written out by hand because inet_ntop also prints the
  // deprecated IPv4-compatible form (::1.2.3.4), which routing would then see as dotted text.
  uint16_t g[8];
  for (std::size_t i = 0; i < 8; ++i) g[i] = getBe16(a.data() + 2 * i);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  out.reserve(39);
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

Task<RequestRead> readRequest(Conn& c, bool udpAssociate) {
  RequestRead r;
  auto closed = [&r](Error err) -> RequestRead& {
    r.outcome = RequestRead::Outcome::kClosed;
    r.err = std::move(err);
    return r;
  };
  auto refuse = [&r](ReplyCode code) -> RequestRead& {
    r.outcome = RequestRead::Outcome::kRefused;
    r.refusal = code;
    return r;
  };

  // version, command, reserved (not checked), address type
  std::array<uint8_t, 4> head{};
  if (Error err = co_await readFull(c, head)) co_return closed(err);
  const bool taken = head[1] == kCmdConnect || (udpAssociate && head[1] == kCmdUdpAssociate);
  if (head[0] != kVersion || !taken) co_return refuse(ReplyCode::kCommandNotSupported);
  r.request.command = head[1];

  std::string host;
  switch (head[3]) {
    case kAtypIPv4: {
      std::array<uint8_t, 4> a{};
      if (Error err = co_await readFull(c, a)) co_return closed(err);
      host = ipv4Text(a);
      break;
    }
    case kAtypDomain: {
      // The name goes to routing as the client wrote it: no case folding, no validation.
      uint8_t len = 0;
      if (Error err = co_await readFull(c, std::span<uint8_t>(&len, 1))) co_return closed(err);
      host.resize(len);
      if (Error err = co_await readFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(host.data()), len))) {
        co_return closed(err);
      }
      break;
    }
    case kAtypIPv6: {
      std::array<uint8_t, 16> a{};
      if (Error err = co_await readFull(c, a)) co_return closed(err);
      host = ipv6Text(a);
      break;
    }
    default: co_return refuse(ReplyCode::kAddressTypeNotSupported);
  }

  std::array<uint8_t, 2> port{};
  if (Error err = co_await readFull(c, port)) co_return closed(err);
  r.request.port = getBe16(port.data());
  r.request.target = joinHostPort(host, r.request.port);
  r.request.host = std::move(host);
  r.outcome = RequestRead::Outcome::kOk;
  co_return r;
}

}  // namespace varkel::traffic::socks5
