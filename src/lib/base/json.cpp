#include "lib/base/json.h"

#include <cctype>
#include <sstream>

#include "lib/base/text.h"

namespace varkel::base {

namespace {
// Both parsers below only run on text that passed jsonDepthWithin, so nothing they build is
// deeper than kMaxJsonDepth.
template <class J>
std::optional<J> parseWhole(std::string_view text, std::string* err) {
  if (!jsonDepthWithin(text)) {
    if (err) *err = kJsonTooDeep;
    return std::nullopt;
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::exception& e) {
    if (err) *err = e.what();
    return std::nullopt;
  }
}
}  // namespace

const json* findKey(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (text::iequal(i.key(), key)) return &i.value();
  }
  return nullptr;
}

bool jsonDepthWithin(std::string_view text, std::size_t maxDepth) {
  // The parser skips a byte-order mark at the start; so must the scan, or the mark would read
  // as a first value that is not an array and let any depth through.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;  // the escaped character, whatever it is, cannot end the string
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return true;  // the first value was a string
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        // A closing bracket with nothing open is a syntax error the parser reports.
        if (depth == 0 || --depth == 0) return true;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;
      default:
        // A first value that is not an array or object holds no brackets outside strings; once
        // inside one, any other byte is part of it.
        if (depth == 0) return true;
        break;
    }
  }
  return true;
}

std::optional<json> parseJSON(std::string_view text, std::string* err) { return parseWhole<json>(text, err); }

std::optional<ordered_json> parseOrderedJson(std::string_view text, std::string* err) {
  return parseWhole<ordered_json>(text, err);
}

std::optional<json> parseFirstJson(std::string_view text, std::string* err) {
  if (!jsonDepthWithin(text)) {
    if (err) *err = kJsonTooDeep;
    return std::nullopt;
  }
  std::istringstream in{std::string(text)};
  json j;
  try {
    in >> j;
  } catch (const json::exception& e) {
    if (err) *err = e.what();
    return std::nullopt;
  }
  return j;
}

std::string dumpCompact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace varkel::base
