// Go-style printing of values where user-visible texts need it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace varkel {

// Go's time.Duration String(): "0s", "850ms", "1.5s", "2m3s", "1h0m0s", "1.2µs", "15ns".
std::string go_duration(std::chrono::nanoseconds d);

// Go's %q of a string: double-quoted with Go escapes (\", \\, \n, \t, \xNN, \uNNNN for
// non-printable runes; printable UTF-8 kept as is).
std::string go_quote(std::string_view s);

// Go's %v of a bool.
inline const char* go_bool(bool b) { return b ? "true" : "false"; }

}  // namespace varkel
