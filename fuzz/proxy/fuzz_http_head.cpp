// Feeds arbitrary client bytes to the HTTP proxy's head reader and request planner, as a hostile
// local client would. Whatever arrives: no crash, a bounded buffer, and a plan that keeps every
// byte the client sent after its request line.
//
// Input: byte 0 is the size of the pieces the connection hands out (times 64, so heads near the
// size cap are reached); the rest is the client's byte stream, followed by end of stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/traffic/httpproxy.h"
#include "feed_conn.h"

using namespace varkel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkPlan(ByteSpan buf) {
  using traffic::httpproxy::Plan;
  Plan p = traffic::httpproxy::planRequest(buf);
  std::string_view all = asText(buf);
  std::string_view first = asText(p.first);
  switch (p.kind) {
    case Plan::Kind::kConnect: {
      auto end = traffic::httpproxy::headEnd(buf);
      check(first == (end == std::string_view::npos ? std::string_view{} : all.substr(end)));
      check(!p.target.empty());
      break;
    }
    case Plan::Kind::kForward: {
      auto rl = traffic::httpproxy::parseRequestLine(buf);
      auto lf = all.find('\n');
      std::string_view rest = lf == std::string_view::npos ? std::string_view{} : all.substr(lf + 1);
      std::string_view line = first.substr(0, first.size() - rest.size());
      // method SP origin SP HTTP/1.1 CRLF, then the client's bytes unchanged
      check(first.size() >= rest.size() && first.substr(line.size()) == rest);
      check(line.substr(0, rl.method.size() + 1) == std::string(rl.method) + " ");
      check(line.ends_with(" HTTP/1.1\r\n"));
      check(!p.target.empty() && p.target.find(':') != std::string::npos);
      break;
    }
    case Plan::Kind::kBadRequest: check(p.first.empty()); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The planner takes any bytes, complete head or not.
  checkPlan(ByteSpan(data + 1, size - 1));

  asio::io_context io;
  fuzzing::FeedConn conn(data + 1, size - 1, std::size_t(data[0]) * 64, io.get_executor());
  Result<Bytes> head = fuzzing::run(io, traffic::httpproxy::readHead(conn, std::chrono::seconds(30)));
  if (!head.ok()) return 0;
  check(traffic::httpproxy::headEnd(*head) != std::string_view::npos);
  check(head->size() <= traffic::httpproxy::kMaxHead + traffic::httpproxy::kHeadChunk);
  check(std::string_view(asText(*head)) == std::string_view(reinterpret_cast<const char*>(data + 1), head->size()));
  checkPlan(*head);
  return 0;
}
