/*
 * Checks the base helpers against literal expected values: duration and quoted-string text, error
 * wrapping, byte and hex conversion, JSON key lookup and settings parsing. The cases share no
 * objects, so they can run in any order. The node secret case is the one that touches process-wide
 * state, an environment variable, and it clears that variable before its first check and after its
 * last.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "lib/base/bytes.h"
#include "lib/base/error.h"
#include "lib/base/gofmt.h"
#include "lib/base/json.h"
#include "lib/base/settings.h"

using namespace varkel;
using namespace std::chrono;

// Under one second the unit shrinks to fit, so 1200ns reads 1.2µs. From one second up the fraction
// stays on the seconds, so 3600s + 1ms reads 1h0m0.001s.
TEST(GoDuration, MatchesGoStringForm) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {15ns, "15ns"},          {1200ns, "1.2µs"},
      {850ms, "850ms"},      {1500ms, "1.5s"},        {1s, "1s"},
      {123s, "2m3s"},        {3600s, "1h0m0s"},       {-300ms, "-300ms"},
      {3600s + 1ms, "1h0m0.001s"}, {microseconds(1), "1µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(go_duration(c.d), c.want) << c.d.count();
}

TEST(GoQuote, EscapesLikeGo) {
  EXPECT_EQ(go_quote("plain"), "\"plain\"");
  EXPECT_EQ(go_quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(go_quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(go_quote("节点"), "\"节点\"");
  // A lone 0xff is not valid UTF-8, so it becomes a byte escape, while the valid multi-byte text
  // above passes through unchanged.
  EXPECT_EQ(go_quote("\xff"), "\"\\xff\"");
}

TEST(Error, WrapKeepsKindAndSentinel) {
  Error base(kIOTimeout);
  Error w = wrap("vmess: dial server 1.2.3.4:443: ", base);
  EXPECT_EQ(w.text(), "vmess: dial server 1.2.3.4:443: i/o timeout");
  EXPECT_TRUE(w.timeout());
  EXPECT_TRUE(w.is(kIOTimeout));
  EXPECT_FALSE(w.is(kEOF));
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.text(), "<nil>");
  Result<int> r = Error("boom");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "boom");
  Result<int> v = 7;
  EXPECT_EQ(*v, 7);
  EXPECT_FALSE(v.error());
}

TEST(Bytes, HexRoundTripAndRejects) {
  Bytes b{0x00, 0xab, 0x10, 0xff};
  EXPECT_EQ(hex_encode(b), "00ab10ff");
  EXPECT_EQ(*hex_decode("00AB10ff"), b);
  // An odd number of digits is refused, and so is a non-hex digit at an even length.
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
  uint8_t buf[8];
  put_le64(buf, 0x0102030405060708ULL);
  EXPECT_EQ(buf[0], 0x08);
  EXPECT_EQ(get_le64(buf), 0x0102030405060708ULL);
  put_be32(buf, 0xdeadbeef);
  EXPECT_EQ(buf[0], 0xde);
  EXPECT_EQ(get_be32(buf), 0xdeadbeefu);
  for (int i = 0; i < 200; i++) {
    auto v = random_between(3, 9);
    EXPECT_GE(v, 3u);
    EXPECT_LE(v, 9u);
  }
}

TEST(Json, CaseInsensitiveLookupPrefersExact) {
  // Both spellings match "token" when case is ignored, so the exact one must win. "exp" has no
  // exact match and falls back to "EXP".
  auto j = json::parse(R"({"Token":"a","token":"b","EXP":5})");
  EXPECT_EQ(*find_key(j, "token"), "b");
  EXPECT_EQ(*find_key(j, "exp"), 5);
  EXPECT_EQ(find_key(j, "missing"), nullptr);
  EXPECT_EQ(find_key(json::array(), "x"), nullptr);
  std::string err;
  EXPECT_FALSE(parse_json("{bad", &err).has_value());
  EXPECT_FALSE(err.empty());
}

TEST(Settings, SplitList) {
  EXPECT_EQ(settings::split_list(" a, b ,,c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(settings::split_list("").empty());
}

TEST(Settings, NodeSecret) {
  ::unsetenv("VARKEL_NODE_SECRET");
  auto builtin = settings::node_secret();
  ASSERT_TRUE(builtin.has_value());
  auto want = hex_decode(VARKEL_TEST_NODE_SECRET);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(*builtin, std::string(want->begin(), want->end()));

  // 80 hex digits decode to 40 bytes, each 0xaa here in either case. 78 and 82 digits are valid
  // hex but the wrong length, and a variable set to empty fails instead of falling back to the
  // built-in value.
  const std::string good(80, 'a');
  struct Case {
    std::string env;
    bool ok;
  } cases[] = {{good, true}, {std::string(80, 'A'), true}, {std::string(78, 'a'), false},
               {std::string(82, 'a'), false}, {std::string(79, 'a') + "g", false}, {"", false}};
  for (const auto& c : cases) {
    ::setenv("VARKEL_NODE_SECRET", c.env.c_str(), 1);
    auto got = settings::node_secret();
    EXPECT_EQ(got.has_value(), c.ok) << c.env;
    if (got && c.ok) {
      EXPECT_EQ(*got, std::string(40, '\xaa')) << c.env;
    }
  }
  ::unsetenv("VARKEL_NODE_SECRET");
}
