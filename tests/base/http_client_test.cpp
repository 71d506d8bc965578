#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

#include "lib/base/conn.h"
#include "lib/base/http_client.h"

using namespace varkel;
using namespace std::chrono_literals;
using asio::ip::tcp;

// A server that accepts and then says nothing: the TLS handshake never completes, so the
// connection limit, not the much longer whole-request limit, ends the request.
TEST(HttpClient, ConnectTimeoutCoversTheTlsHandshake) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  tcp::socket held(io);
  std::thread server([&] {
    boost::system::error_code ec;
    acc.accept(held, ec);
  });

  HttpClientOptions opts;
  opts.timeout = 30s;
  opts.connect_timeout = 300ms;
  opts.proxy = HttpClientOptions::Proxy::kNone;
  HttpClient client(opts);
  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/list.txt";
  auto r = client.request(req);
  server.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Get \"" + req.url + "\": connection set-up timed out (connect or TLS handshake)");
  EXPECT_EQ(r.error().kind(), ErrKind::kTimeout);
}
