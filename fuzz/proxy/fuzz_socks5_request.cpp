// Feeds arbitrary client bytes to the SOCKS5 greeting and request readers, as a hostile local
// client would. Whatever arrives: no crash, no over-read, and a request is either a well-formed
// destination or one of the two refusals.
//
// Input: byte 0 is the size of the pieces the connection hands out; the rest is the client's
// byte stream, followed by end of stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/traffic/socks5.h"
#include "feed_conn.h"
#include "lib/base/tcp.h"

using namespace varkel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  fuzzing::FeedConn conn(data + 1, size - 1, data[0], io.get_executor());

  Error greet = fuzzing::run(io, traffic::socks5::readGreeting(conn));
  if (greet) return 0;
  // The greeting is version, count and exactly count methods.
  check(data[1] == traffic::socks5::kVersion && conn.consumed() == 2u + data[2]);

  std::size_t before = conn.consumed();
  io.restart();
  traffic::socks5::RequestRead r = fuzzing::run(io, traffic::socks5::readRequest(conn));
  std::size_t used = conn.consumed() - before;
  switch (r.outcome) {
    case traffic::socks5::RequestRead::Outcome::kOk: {
      const auto& q = r.request;
      check(q.target == joinHostPort(q.host, q.port));
      check(q.host.size() <= 255);
      // Never more than the longest request: head, one length byte, 255 name bytes, port.
      check(used <= 4 + 1 + 255 + 2);
      break;
    }
    case traffic::socks5::RequestRead::Outcome::kRefused:
      check(r.refusal == traffic::socks5::ReplyCode::kCommandNotSupported ||
            r.refusal == traffic::socks5::ReplyCode::kAddressTypeNotSupported);
      check(used == 4);  // refused on the head alone
      break;
    case traffic::socks5::RequestRead::Outcome::kClosed: check(!r.err.ok()); break;
  }
  return 0;
}
