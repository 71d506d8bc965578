// JSON helpers over nlohmann::json. Where records are read, a field takes the member whose key
// matches exactly, otherwise the first key equal under ASCII case folding.
//
// Every document that comes from outside the process is parsed here. Parsing is bounded in
// depth: a document nested deeper than kMaxJsonDepth is refused by a linear scan before the
// parser sees it. Copying and printing a value recurse once per level of nesting, so without the
// bound a peer could end the process with a few hundred kilobytes of brackets.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include "lib/base/namespace.h"

namespace varkel::base {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted; no document this system reads comes near it.
inline constexpr std::size_t kMaxJsonDepth = 128;
// The failure a deeper document gets.
inline constexpr const char* kJsonTooDeep = "nesting deeper than 128 levels";

// Member lookup: an exact match first, else the first key equal with A-Z and a-z taken as the
// same (other bytes must match exactly).
// Returns nullptr when obj is not an object or has no such key.
const json* findKey(const json& obj, std::string_view key);

// Whether the first JSON value of text opens at most maxDepth arrays and objects inside one
// another. Brackets inside strings do not count; the scan ends where that first value ends, so
// whatever follows it is not looked at. Text that is not JSON passes unless it is too deep up to
// the point where it stops being JSON (the parser then rejects it).
bool jsonDepthWithin(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// Parses text as one JSON value (trailing bytes other than white space are an error); nullopt
// and the parser's message in *err on failure, kJsonTooDeep for a document nested too deeply.
// Never throws.
std::optional<json> parseJSON(std::string_view text, std::string* err = nullptr);
// The same, keeping the members of objects in document order.
std::optional<ordered_json> parseOrderedJson(std::string_view text, std::string* err = nullptr);
// Parses the first JSON value of text and ignores what follows it, as a stream decoder reading
// one message does. Same failures as parseJSON.
std::optional<json> parseFirstJson(std::string_view text, std::string* err = nullptr);

// Compact, keys sorted (json's natural order), non-ASCII kept as UTF-8, invalid UTF-8 replaced.
std::string dumpCompact(const json& j);

}  // namespace varkel::base
