// The local HTTP proxy: one request per client connection, either a CONNECT tunnel or one request
// in absolute form (GET http://host/path HTTP/1.1). The destination is routed once; after that the
// proxy only relays bytes, and a keep-alive client's later requests go to the same destination.
//
// The wire half (namespace httpproxy) reads the request head and turns it into a plan (what to
// route, what to answer, what to send upstream first); it is pure over bytes so tests and the
// fuzzer drive it directly. The server half runs each connection top to bottom.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/bytes.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/task_scope.h"

namespace varkel::traffic {

class Router;
class Stats;

namespace httpproxy {

// The head is read in chunks of this size into a buffer of this initial capacity.
inline constexpr std::size_t kHeadChunk = 4096;
// A buffer that grows beyond this without the head ending ends the connection.
inline constexpr std::size_t kMaxHead = 131072;
// The whole head must arrive within this time of the accept.
inline constexpr std::chrono::seconds kHeadTimeout{30};

inline constexpr std::string_view kReplyEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kReplyBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
inline constexpr std::string_view kReplyBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

// Offset just past the first CR LF CR LF in buf, or npos.
std::size_t headEnd(ByteSpan buf);

// Reads until the buffer holds a CR LF CR LF, under a read deadline of timeout from now that is
// cleared again before returning. Fails on a read error (the deadline included) or when the
// buffer passes kMaxHead without the head ending. The result may hold bytes past the head that
// arrived with it.
Task<Result<Bytes>> readHead(Conn& c, std::chrono::steady_clock::duration timeout);

// The first two whitespace-separated words of the request line (the bytes before the first LF),
// method and target; missing words are empty.
struct RequestLine {
  std::string_view method;
  std::string_view target;
};
RequestLine parseRequestLine(ByteSpan buf);

// The authority of an absolute URL: between the first "//" and the next "/"; empty without one.
std::string hostFromAbsolute(std::string_view target);
// The path and query of an absolute URL ("/" when it has none); target itself without a "//".
std::string originOf(std::string_view target);

// What to do with a complete head.
struct Plan {
  enum class Kind {
    kConnect,     // route, answer kReplyEstablished, send `first` (early bytes, maybe none), relay
    kForward,     // route, send `first` (the rewritten head), relay
    kBadRequest,  // answer kReplyBadRequest and end
  };
  Kind kind = Kind::kBadRequest;
  std::string host;    // target's host by the standard split, brackets removed
  std::string target;  // for route: host:port (a head whose target does not split is kBadRequest)
  Bytes first;
};

// Builds the plan from the buffer readHead returned. For an absolute-form request the new head is
// method SP origin SP "HTTP/1.1" CR LF followed by every byte after the request line's LF; no
// header is touched.
Plan planRequest(ByteSpan buf);

}  // namespace httpproxy

// One client from its request head to the end of its relay. Registers the connection with the
// exchanger for its whole life and closes it (and its upstream) on every way out.
Task<void> httpHandleConn(ConnPtr client, Router& router, Stats& st,
                          std::chrono::steady_clock::duration headTimeout = httpproxy::kHeadTimeout);

// Accept loop: one httpHandleConn task per accepted connection, on the listener's executor, as a
// task of conns. Runs until the listener is closed or fails. Nothing is logged. The exchanger and
// the stats must outlive every connection handler (cancel conns and wait for it first).
Task<void> serveHTTPProxy(std::shared_ptr<asio::ip::tcp::acceptor> listener, Router& router, Stats& st,
                          std::shared_ptr<TaskScope> conns,
                          std::chrono::steady_clock::duration headTimeout = httpproxy::kHeadTimeout);

}  // namespace varkel::traffic
