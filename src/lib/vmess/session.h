// Internal to the vmess library: the dial and request header that a TCP connection and a UDP
// association share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/tcp.h"
#include "lib/vmess/codec.h"
#include "lib/vmess/vmess.h"

namespace varkel::vmess::detail {

// A TCP connection to the node whose request header has been written, and the keys of its body.
struct Opened {
  std::shared_ptr<TcpConn> tcp;
  SessionKeys keys;
};

// Checks the client's settings and the target, connects (bounded by connectTimeout) and writes
// the request header for command. Errors are Dial's.
Task<Result<Opened>> openSession(const Client& client, const std::string& target,
                                 std::chrono::steady_clock::duration connectTimeout, uint8_t command);

}  // namespace varkel::vmess::detail
