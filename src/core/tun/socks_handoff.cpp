/*
 * Plays the SOCKS5 client on a captured flow: reads yield a prepared greeting and CONNECT before
 * the socket's own bytes, and the first bytes written fill the reply buffer instead of reaching
 * the socket. After that both calls go straight to TcpConn.
 */
#include "core/tun/socks_handoff.h"

#include <algorithm>
#include <iterator>

namespace varkel::core::tun {

SocksHandoffConn::SocksHandoffConn(asio::ip::tcp::socket socket, const IPAddr& dst, uint16_t port)
    : TcpConn(std::move(socket)) {
  // One method offered (no authentication); then CONNECT to the address, port big-endian.
  const bool v4 = dst.isV4();
  const uint8_t head[] = {socks5::kVersion, 1, 0, socks5::kVersion, socks5::kCmdConnect, 0,
                          v4 ? socks5::kAtypIPv4 : socks5::kAtypIPv6};
  auto out = std::copy(std::begin(head), std::end(head), request_.begin());
  // IPv4 is the last 4 of the 16 bytes, so the request is 3 + 4 + 4 + 2 = 13 bytes, against 25 for
  // IPv6.
  out = std::copy(dst.b.begin() + (v4 ? 12 : 0), dst.b.end(), out);
  *out++ = uint8_t(port >> 8);
  *out++ = uint8_t(port);
  requestLen_ = std::size_t(out - request_.begin());
}

Task<IoResult> SocksHandoffConn::read(std::span<uint8_t> buf) {
  if (given_ < requestLen_) {
    std::size_t n = std::min(buf.size(), requestLen_ - given_);
    std::copy_n(request_.begin() + long(given_), n, buf.begin());
    given_ += n;
    co_return IoResult{n, Error()};
  }
  co_return co_await TcpConn::read(buf);
}

Task<IoResult> SocksHandoffConn::write(std::span<const uint8_t> buf) {
  std::size_t n = 0;
  while (n < buf.size() && taken_ < reply_.size()) reply_[taken_++] = buf[n++];
  if (n == buf.size()) co_return IoResult{n, Error()};
  IoResult r = co_await TcpConn::write(buf.subspan(n));
  r.n += n;
  co_return r;
}

}  // namespace varkel::core::tun
