// The exit reads the route text of every stream it is asked to open; any text must decode to a
// route or an error, and a decoded route must encode back to a text that decodes to itself. A text
// nested deeper than the bound is an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../json_depth.h"
#include "lib/protocol/protocol.h"

using namespace varkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto route = protocol::decodeTarget(text);
  if (!route.ok()) return 0;
  if (fuzz::jsonDepth(text) > kMaxJsonDepth) std::abort();
  auto again = protocol::decodeTarget(route->EncodeTarget());
  if (!again.ok() || !(*again == *route)) std::abort();
  return 0;
}
