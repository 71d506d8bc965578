// The accept step shared by the local proxies' listeners.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "lib/base/conn.h"

namespace varkel::traffic {

// Pause before the first retry after an accept error that passes; it doubles per failure up to
// kAcceptRetryMax.
inline constexpr std::chrono::milliseconds kAcceptRetryMin{5};
inline constexpr std::chrono::milliseconds kAcceptRetryMax{500};

// Accepts the next connection on listener. Errors that pass (out of descriptors or memory, a
// client that reset before it was accepted) never end the listener: it pauses and tries again,
// logging "<name>: accept: <error>; retrying" once per run of failures. nullopt once the listener
// is closed or fails for good.
// The socket belongs to onto's loop: the connection lives there, wherever the listener runs.
Task<std::optional<asio::ip::tcp::socket>> acceptNext(asio::ip::tcp::acceptor& listener, std::string name,
                                                      asio::any_io_executor onto);
// Onto the listener's own loop.
Task<std::optional<asio::ip::tcp::socket>> acceptNext(asio::ip::tcp::acceptor& listener, std::string name);

}  // namespace varkel::traffic
