#include "lib/base/json.h"

#include <cctype>

namespace varkel {

namespace {
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

const json* find_key(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (iequal(i.key(), key)) return &i.value();
  }
  return nullptr;
}

std::optional<json> parse_json(std::string_view text, std::string* err) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    if (err) *err = e.what();
    return std::nullopt;
  }
}

std::string dump_compact(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace varkel
