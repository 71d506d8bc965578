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
#include <vector>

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
  int replyCode() const { return taken_ == reply_.size() ? reply_[1 + 2] : -1; }

 private:
  std::vector<uint8_t> request_;
  std::size_t given_ = 0;
  std::array<uint8_t, 2 + 10> reply_{};  // the method reply, then the CONNECT reply
  std::size_t taken_ = 0;
};

}  // namespace varkel::core::tun
