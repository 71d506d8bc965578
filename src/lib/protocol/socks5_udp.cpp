// The SOCKS5 UDP request header (RFC 1928 section 7): pure bytes in, bytes out.
#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/base/tcp.h"
#include "lib/protocol/protocol.h"

namespace varkel::protocol {

namespace ip = boost::asio::ip;

namespace {

Error truncated(std::size_t n) { return Error("socks5 udp: truncated header (" + std::to_string(n) + " bytes)"); }

// RFC 5952 text: lower-case groups without leading zeros, the first longest run of two or more
// zero groups as "::". Not inet_ntop's: it writes the deprecated IPv4-compatible form
// (::1.2.3.4), which routing would take for a dotted IPv4 destination.
std::string ipv6Text(const uint8_t* a) {
  uint16_t g[8];
  for (std::size_t i = 0; i < 8; ++i) g[i] = getBe16(a + 2 * i);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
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

}  // namespace

Result<Socks5UdpDatagram> decodeSocks5Udp(ByteSpan p) {
  if (p.size() < 4) return truncated(p.size());
  Socks5UdpDatagram d;
  d.frag = p[2];
  d.atyp = p[3];
  std::size_t at = 4;
  switch (d.atyp) {
    case kSocks5AtypIPv4: {
      if (p.size() < at + 4 + 2) return truncated(p.size());
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), p.data() + at, 4);
      d.host = ip::address_v4(b).to_string();
      at += 4;
      break;
    }
    case kSocks5AtypIPv6: {
      if (p.size() < at + 16 + 2) return truncated(p.size());
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), p.data() + at, 16);
      ip::address_v6 a(b);
      d.host = a.is_v4_mapped() ? ip::make_address_v4(ip::v4_mapped, a).to_string() : ipv6Text(p.data() + at);
      at += 16;
      break;
    }
    case kSocks5AtypDomain: {
      if (p.size() < at + 1) return truncated(p.size());
      std::size_t n = p[at];
      if (n == 0) return Error("socks5 udp: empty domain name");
      if (p.size() < at + 1 + n + 2) return truncated(p.size());
      d.host.assign(reinterpret_cast<const char*>(p.data() + at + 1), n);
      at += 1 + n;
      break;
    }
    default: return Error("socks5 udp: bad address type " + std::to_string(d.atyp));
  }
  d.port = getBe16(p.data() + at);
  d.target = joinHostPort(d.host, d.port);
  d.dataOffset = at + 2;
  return d;
}

Result<Bytes> encodeSocks5UdpHeader(std::string_view host, uint16_t port) {
  Bytes h = {0, 0, 0};
  boost::system::error_code ec;
  ip::address a = ip::make_address(host, ec);
  if (!ec && a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  // A zone ("fe80::1%eth0") has no place in the header: such a text travels as a name.
  if (!ec && host.find('%') == std::string_view::npos) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      h.push_back(kSocks5AtypIPv4);
      h.insert(h.end(), b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      h.push_back(kSocks5AtypIPv6);
      h.insert(h.end(), b.begin(), b.end());
    }
  } else {
    if (host.empty()) return Error("socks5 udp: empty domain name");
    if (host.size() > 255) return Error("socks5 udp: domain name too long (" + std::to_string(host.size()) + " bytes)");
    h.push_back(kSocks5AtypDomain);
    h.push_back(uint8_t(host.size()));
    h.insert(h.end(), host.begin(), host.end());
  }
  h.push_back(uint8_t(port >> 8));
  h.push_back(uint8_t(port));
  return h;
}

}  // namespace varkel::protocol
