#include "core/traffic/inbound.h"

#include "core/traffic/router.h"

namespace varkel::traffic {

Task<void> InboundReplies::refused(Conn&, const Error&) { co_return; }

Task<bool> InboundReplies::routed(Conn&, Upstream&) { co_return true; }

Task<Error> serveInbound(ConnPtr client, std::string target, Router& router, Stats& st, InboundReplies& replies) {
  Result<Upstream> up = co_await router.route(std::move(target));
  if (!up.ok()) {
    co_await replies.refused(*client, up.error());
    co_return up.error();
  }
  // Counted before the inbound answers, so whoever has the answer also sees the count.
  st.addConn();
  if (co_await replies.routed(*client, *up)) co_await up->relay(client, st);
  (void)co_await up->close();
  co_return Error();
}

Task<Error> serveInbound(ConnPtr client, std::string target, Router& router, Stats& st) {
  // Not a coroutine: no frame of its own beside the flow's. The defaults hold no state, so every
  // connection can share them.
  static InboundReplies silent;
  return serveInbound(std::move(client), std::move(target), router, st, silent);
}

}  // namespace varkel::traffic
