#include "core/traffic/accept.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

#include "lib/base/log.h"
#include "lib/base/runtime.h"
#include "lib/base/tcp.h"

namespace varkel::traffic {

Task<std::optional<asio::ip::tcp::socket>> acceptNext(asio::ip::tcp::acceptor& listener, std::string name) {
  return acceptNext(listener, std::move(name), listener.get_executor());
}

Task<std::optional<asio::ip::tcp::socket>> acceptNext(asio::ip::tcp::acceptor& listener, std::string name,
                                                      asio::any_io_executor onto) {
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(onto, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(socket);
    if (!listener.is_open() || !passingAcceptError(ec)) co_return std::nullopt;
    // A client that reset before it was accepted is not the listener's trouble.
    if (ec.value() != EMFILE && ec.value() != ENFILE && ec.value() != ENOBUFS && ec.value() != ENOMEM &&
        ec.value() != EAGAIN) {
      continue;
    }
    // Out of descriptors (or memory) passes once connections close; retrying at once would spin
    // on the same error, and logging each attempt would flood the log.
    if (pause.count() == 0) logf("{}: accept: {}; retrying", name, errorFrom(ec).text());
    pause = pause.count() == 0 ? kAcceptRetryMin : std::min(pause * 2, kAcceptRetryMax);
    co_await sleepFor(pause);
    if (!listener.is_open()) co_return std::nullopt;
  }
}

}  // namespace varkel::traffic
