// A captured flow handed to the SOCKS5 proxy's own connection handler inside this process.
//
// The handler reads from it the greeting and the CONNECT by address that the flow's application
// would have sent had it used the proxy, and the proxy's two replies are taken here instead of
// reaching the application; from then on it is the accepted socket itself, relayed by the proxy
// like any client of its own (splice included). So routing, counting and the bypass rules stay
// in the proxy, and the flow's bytes cross no second local TCP connection on their way there.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <tuple>

#include "core/traffic/socks5.h"
#include "core/tun/packet.h"
#include "lib/base/tcp.h"

namespace varkel::core::tun {

// Runs the SOCKS5 proxy's handler on a connection to the end of its life (closing it).
using SocksHandoff = std::function<Task<void>(ConnPtr)>;

class SocksHandoffConn final : public TcpConn {
 public:
  SocksHandoffConn(asio::ip::tcp::socket socket, const IPAddr& dst, uint16_t port);

  Task<IoResult> read(std::span<uint8_t> buf) override;
  Task<IoResult> write(std::span<const uint8_t> buf) override;

  // The CONNECT reply's code (0 for success, 5 when routing failed), or -1 before the reply.
  int replyCode() const { return taken_ == reply_.size() ? reply_[socks5::kMethodReply.size() + 1] : -1; }

 private:
  // Greeting (3 bytes), then the request: 4 bytes of head, the address (4 or 16), the port (2).
  std::array<uint8_t, 3 + 4 + 16 + 2> request_{};
  std::size_t requestLen_ = 0, given_ = 0;
  std::array<uint8_t, socks5::kMethodReply.size() + std::tuple_size_v<socks5::Reply>> reply_{};
  std::size_t taken_ = 0;
};

}  // namespace varkel::core::tun
