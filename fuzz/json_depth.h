// The nesting depth of a JSON text as the parser itself sees it, for fuzz targets to check that
// no document deeper than the bound gets through a decoder. It runs nlohmann's event parser,
// which keeps its state on the heap and builds nothing, so a deep input costs no stack here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/json.h"

namespace varkel::fuzz {

class DepthEvents {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool key(string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::size_t deepest = 0;

 private:
  bool open() {
    if (++depth_ > deepest) deepest = depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

// The deepest nesting of the JSON value text holds (its first value, when wholeText is false), or
// 0 when it is not JSON.
inline std::size_t jsonDepth(std::string_view text, bool wholeText = true) {
  DepthEvents events;
  bool ok = json::sax_parse(text.begin(), text.end(), &events, json::input_format_t::json, wholeText);
  return ok ? events.deepest : 0;
}

}  // namespace varkel::fuzz
