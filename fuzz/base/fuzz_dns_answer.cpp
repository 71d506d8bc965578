// Answers to the client's own name lookups come from the network: any datagram must be read as
// an answer to the question asked or refused, and never yield more addresses than it claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/base/name_lookup.h"

using namespace varkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  uint16_t id = size >= 2 ? uint16_t(data[0] << 8 | data[1]) : 0;
  for (const char* name : {"node.test", "a"}) {
    auto a = dnsParseA(msg, id, name);
    if (!a) continue;
    std::size_t claimed = std::size_t(data[6]) << 8 | data[7];
    if (a->addrs.size() > claimed || (a->truncated && !a->addrs.empty())) std::abort();
  }
  return 0;
}
