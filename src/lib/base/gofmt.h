// Durations, quoted strings and booleans printed in the fixed forms user-visible texts (log
// lines, error messages) use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include "lib/base/namespace.h"

namespace varkel::base {

// A duration: "0s"; under a second in the largest of ns, µs, ms that leaves a non-zero integer
// part ("15ns", "1.2µs", "850ms"); else hours and minutes as needed, then seconds ("1.5s",
// "2m3s", "1h0m0s"). Fractions lose trailing zeros; negative durations start with "-".
std::string goDuration(std::chrono::nanoseconds d);

// A string double-quoted, with escapes: \" \\ \a \b \f \n \r \t \v; other control bytes, DEL and
// bytes of invalid UTF-8 as \xNN; non-printable code points (C1 controls, soft hyphen, U+2028,
// U+2029, byte-order mark) as \uNNNN; printable UTF-8 kept as is.
std::string goQuote(std::string_view s);

// A bool as "true" or "false".
inline const char* goBool(bool b) { return b ? "true" : "false"; }

}  // namespace varkel::base
