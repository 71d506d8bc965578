// The routing entry shared by every inbound: the SOCKS5 and HTTP proxies and the flows global
// mode captures all hand an accepted connection and its destination to serveInbound, which
// routes it, counts it and relays it. What an inbound says to its own client around the route
// (a SOCKS5 reply, an HTTP status line, or nothing for a captured flow, whose application already
// has its connection) is the inbound's part, given as InboundReplies.
//
// The client's life stays with the inbound: it registers the client with the exchanger's
// connection table before reading anything from it (so closeActiveConns cuts a stalled request
// too), and closes it once serveInbound returns.
#pragma once

#include <string>

#include "lib/base/conn.h"
#include "lib/base/error.h"

namespace varkel::traffic {

class Router;
class Stats;
struct Upstream;

// The inbound's answers to its client. The defaults say nothing and relay.
class InboundReplies {
 public:
  virtual ~InboundReplies() = default;
  // The route failed with err; the client is closed by the caller after this.
  virtual Task<void> refused(Conn& client, const Error& err);
  // The route stands and is already counted. Bytes written to up here are the inbound's own
  // (counted by it); false ends the connection without a relay.
  virtual Task<bool> routed(Conn& client, Upstream& up);
};

// Routes target (host:port, as Router::route takes it), answers through replies, counts the
// connection and relays it until both directions are over, then closes the upstream. Returns
// the route's error when it was refused, nil otherwise. The client is left to the caller.
Task<Error> serveInbound(ConnPtr client, std::string target, Router& router, Stats& st, InboundReplies& replies);
// The same with the defaults: nothing is said to the client.
Task<Error> serveInbound(ConnPtr client, std::string target, Router& router, Stats& st);

}  // namespace varkel::traffic
