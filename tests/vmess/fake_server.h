// The server side of VMess as far as the tests need it: read and check a client's request header,
// answer with a response header (well-formed or deliberately broken) and chunks.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

#include "lib/base/tcp.h"
#include "lib/vmess/codec.h"

namespace vmess_test {

using namespace varkel;
using namespace varkel::vmess::detail;

// What the server learned from a request header.
struct Request {
  SessionKeys keys;
  uint8_t options = 0;
  uint8_t padding = 0;
  uint8_t command = 0;
  Target target;
  uint64_t time = 0;  // from the auth ID (AEAD) or the HMAC (legacy)
};

// Reads the request header on c and checks everything a server checks (auth ID time and CRC,
// GCM tags, HMAC, checksum). aead selects the header mode expected.
Task<Result<Request>> read_request(Conn& c, const Key16& uuid, bool aead);

// The 4-byte response header [resp_v, 0, command, 0], sealed (AEAD) or CFB-encrypted (legacy).
Bytes response_header(const SessionKeys& k, uint8_t resp_v, uint8_t command);
// An AEAD response header with an arbitrary plaintext (e.g. too short).
Bytes aead_response_header(const SessionKeys& k, ByteSpan plain);

// A one-connection server on 127.0.0.1: accepts one client and runs the scenario on it.
class FakeServer {
 public:
  using Scenario = std::function<Task<void>(std::shared_ptr<TcpConn>)>;
  FakeServer(asio::any_io_executor ex, Scenario s);
  ~FakeServer();  // stops accepting; a scenario already running goes on
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Set once the scenario has finished.
  bool done() const { return *done_; }

 private:
  std::shared_ptr<asio::ip::tcp::acceptor> acc_;
  uint16_t port_ = 0;
  std::shared_ptr<bool> done_;
};

inline const char* kTestUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

}  // namespace vmess_test
