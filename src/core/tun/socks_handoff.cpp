#include "core/tun/socks_handoff.h"

#include <algorithm>

namespace varkel::core::tun {

SocksHandoffConn::SocksHandoffConn(asio::ip::tcp::socket socket, const IPAddr& dst, uint16_t port)
    : TcpConn(std::move(socket)) {
  // Version 5, one method (no authentication); then CONNECT to the address, IPv4 as type 1 and
  // IPv6 as type 4, port big-endian.
  request_ = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00};
  if (dst.isV4()) {
    request_.push_back(0x01);
    request_.insert(request_.end(), dst.b.begin() + 12, dst.b.end());
  } else {
    request_.push_back(0x04);
    request_.insert(request_.end(), dst.b.begin(), dst.b.end());
  }
  request_.push_back(uint8_t(port >> 8));
  request_.push_back(uint8_t(port));
}

Task<IoResult> SocksHandoffConn::read(std::span<uint8_t> buf) {
  if (given_ < request_.size()) {
    std::size_t n = std::min(buf.size(), request_.size() - given_);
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
