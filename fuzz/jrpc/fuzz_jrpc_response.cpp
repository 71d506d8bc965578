// Broker answers are outside input: the response decoder and the record readers behind Call must
// turn any body into a value or an error, and never accept one nested deeper than the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../json_depth.h"
#include "lib/jrpc/jrpc.h"
#include "lib/protocol/protocol.h"

using namespace varkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto resp = jrpc::decodeResponse(body);
  if (!resp.ok()) return 0;
  // The response is the first value of the body; what follows it is not read.
  if (fuzz::jsonDepth(body, false) > kMaxJsonDepth) std::abort();
  if (!resp->result) return 0;
  protocol::RouteResponse routes;
  protocol::AuthResponse auth;
  protocol::GetNodesResponse nodes;
  protocol::RegisterResponse reg;
  if (!protocol::unmarshal(*resp->result, routes)) (void)protocol::marshal(routes);
  (void)protocol::unmarshal(*resp->result, auth);
  if (!protocol::unmarshal(*resp->result, nodes)) (void)protocol::marshal(nodes);
  (void)protocol::unmarshal(*resp->result, reg);
  return 0;
}
