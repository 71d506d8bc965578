// Broker answers are outside input: the response decoder and the record readers behind Call must
// turn any body into a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/jrpc/jrpc.h"
#include "lib/protocol/protocol.h"

using namespace varkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto resp = jrpc::DecodeResponse(body);
  if (!resp.ok() || !resp->result) return 0;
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
