// Small ASCII text helpers shared by every parser of protocol and file text. They never consult
// the C locale: header names, hosts and hex digits are ASCII whatever the user's language.
#pragma once

#include <string>
#include <string_view>
#include "lib/base/namespace.h"

namespace varkel::base::text {

// c with A-Z turned to a-z; every other byte unchanged.
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s with A-Z turned to a-z.
std::string asciiLower(std::string_view s);

// Space, tab, newline, carriage return, vertical tab or form feed.
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// s without the isSpace bytes at either end.
std::string_view trimSpace(std::string_view s);

// a and b equal when A-Z and a-z are taken as the same.
bool iequal(std::string_view a, std::string_view b);

// The value of one hex digit (either case), or -1 when c is not one.
inline int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace varkel::base::text
