// Data only the current user can read back on this computer: the system's per-user protection
// where the system has one. Windows builds (the Data Protection API); the Linux build keeps its
// own key file instead (core/apibase).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"

namespace varkel::platform {

// A blob that unprotectForUser turns back into plain for the same user only.
Result<std::vector<uint8_t>> protectForUser(std::span<const uint8_t> plain);
// Errors for a blob of another user or a damaged one.
Result<std::vector<uint8_t>> unprotectForUser(std::span<const uint8_t> blob);

}  // namespace varkel::platform
