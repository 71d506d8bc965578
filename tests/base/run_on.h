// Runs a coroutine on an io_context until the context has nothing left to do, and returns the
// coroutine's value. The context can be run again afterwards.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/base/conn.h"

namespace varkel::testing {

template <class T>
T run(asio::io_context& io, Task<T> t) {
  auto fut = asio::co_spawn(io, std::move(t), asio::use_future);
  io.run();
  io.restart();
  return fut.get();
}

}  // namespace varkel::testing
