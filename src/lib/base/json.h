// JSON helpers over nlohmann::json. Decoding follows Go's encoding/json where records are read:
// an exact key match wins, otherwise the first key equal under case folding.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace varkel {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Case-insensitive member lookup (ASCII folding, as Go's decoder does for ASCII keys).
// Returns nullptr when obj is not an object or has no such key.
const json* find_key(const json& obj, std::string_view key);

// Parses text; nullopt and the parser's message in *err on failure. Never throws.
std::optional<json> parse_json(std::string_view text, std::string* err = nullptr);

// Compact, keys sorted (json's natural order), non-ASCII kept as UTF-8, invalid UTF-8 replaced.
std::string dump_compact(const json& j);

}  // namespace varkel
