// The backend envelope decoder over arbitrary bytes: it either gives an envelope or fails with
// "bad backend response" carrying at most the allowed share of the body; splitField never throws.
// No envelope nested deeper than the bound is accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../json_depth.h"
#include "core/account/acct_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = varkel::account::decodeEnvelope(body);
  if (!r.ok()) {
    if (!r.error().is(varkel::account::kAcctBadResponse)) std::abort();
    // Prefix, quotes with escapes (at most 4 characters per byte), parentheses, and the cause.
    if (r.error().text().size() > 40 + 120 * 4 + varkel::account::kAcctMaxEcho) std::abort();
    return 0;
  }
  if (varkel::fuzz::jsonDepth(body) > varkel::kMaxJsonDepth) std::abort();
  (void)varkel::account::splitField(r->data);
  // What the page receives must encode.
  (void)varkel::dumpCompact(r->data);
  return 0;
}
