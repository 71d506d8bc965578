// Small in-process helpers for the exchanger, route and relay tests: loopback TCP pairs and
// byte helpers. Everything listens on 127.0.0.1 only.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/tcp.h"

namespace varkel::testkit {

using asio::ip::tcp;

// Two ends of one loopback TCP connection.
struct TcpPair {
  std::shared_ptr<TcpConn> a, b;
};

inline Task<TcpPair> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acc.local_endpoint().port();
  tcp::socket client(ex);
  co_await client.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  auto server = co_await acc.async_accept(asio::use_awaitable);
  co_return TcpPair{std::make_shared<TcpConn>(std::move(client)), std::make_shared<TcpConn>(std::move(server))};
}

inline std::vector<uint8_t> randomBytes(std::size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

inline std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until end of stream or an error; the error (EOF included) goes to *err.
inline Task<std::vector<uint8_t>> readAll(ConnPtr c, Error* err = nullptr) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(8192);
  for (;;) {
    IoResult r = co_await c->read(buf);
    if (!r.ok()) {
      if (err) *err = r.err;
      co_return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
}

}  // namespace varkel::testkit
