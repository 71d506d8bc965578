#include "lib/base/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace varkel::base::text {
namespace {

TEST(Text, AsciiLowerTurnsOnlyAsciiCapitals) {
  EXPECT_EQ(text::asciiLower("Content-Length: ABC xyz 09"), "content-length: abc xyz 09");
  // Bytes outside A-Z, UTF-8 sequences among them, pass through untouched.
  EXPECT_EQ(text::asciiLower("\xC3\x84@[`{Z"), "\xC3\x84@[`{z");
  EXPECT_EQ(text::asciiLower(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(text::asciiLower(""), "");
}

TEST(Text, TrimSpaceCutsTheSixSpaceBytesAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\r\nvalue\r\n", "value"},
      {"\vx\f", "x"},
      {"inner  space", "inner  space"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},  // NUL is not space
      {"\xA0x\xA0", "\xA0x\xA0"},                          // nor is a Latin-1 no-break space
  };
  for (const auto& c : cases) EXPECT_EQ(text::trimSpace(c.in), c.want) << "input: " << c.in;
}

TEST(Text, IequalFoldsAsciiCaseOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"", "", true},    {"Host", "hOST", true}, {"host", "hosts", false},        {"a-b", "A-B", true},
      {"[", "{", false}, {"@", "`", false},      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::iequal(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Text, HexValReadsBothCasesAndRejectsTheRest) {
  const std::string digits = "0123456789abcdef";
  for (int v = 0; v < 16; v++) {
    EXPECT_EQ(text::hexVal(digits[v]), v);
    EXPECT_EQ(text::hexVal(static_cast<char>(std::toupper(digits[v]))), v);
  }
  for (char c : std::string("gG/:@`xX \xFF")) EXPECT_EQ(text::hexVal(c), -1) << int(c);
  EXPECT_EQ(text::hexVal('\0'), -1);
}

}  // namespace
}  // namespace varkel::base::text
