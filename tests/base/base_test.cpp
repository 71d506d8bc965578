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

TEST(GoDuration, MatchesGoStringForm) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {15ns, "15ns"},
      {1200ns, "1.2µs"},
      {850ms, "850ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {123s, "2m3s"},
      {3600s, "1h0m0s"},
      {-300ms, "-300ms"},
      {3600s + 1ms, "1h0m0.001s"},
      {microseconds(1), "1µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.d), c.want) << c.d.count();
}

TEST(GoQuote, EscapesLikeGo) {
  EXPECT_EQ(goQuote("plain"), "\"plain\"");
  EXPECT_EQ(goQuote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(goQuote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(goQuote("节点"), "\"节点\"");
  EXPECT_EQ(goQuote("\xff"), "\"\\xff\"");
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
  EXPECT_EQ(hexEncode(b), "00ab10ff");
  EXPECT_EQ(*hexDecode("00AB10ff"), b);
  EXPECT_FALSE(hexDecode("abc").has_value());
  EXPECT_FALSE(hexDecode("zz").has_value());
  uint8_t buf[8];
  putLe64(buf, 0x0102030405060708ULL);
  EXPECT_EQ(buf[0], 0x08);
  EXPECT_EQ(getLe64(buf), 0x0102030405060708ULL);
  putBe32(buf, 0xdeadbeef);
  EXPECT_EQ(buf[0], 0xde);
  EXPECT_EQ(getBe32(buf), 0xdeadbeefu);
  for (int i = 0; i < 200; i++) {
    auto v = randomBetween(3, 9);
    EXPECT_GE(v, 3u);
    EXPECT_LE(v, 9u);
  }
}

TEST(Json, CaseInsensitiveLookupPrefersExact) {
  auto j = json::parse(R"({"Token":"a","token":"b","EXP":5})");
  EXPECT_EQ(*findKey(j, "token"), "b");
  EXPECT_EQ(*findKey(j, "exp"), 5);
  EXPECT_EQ(findKey(j, "missing"), nullptr);
  EXPECT_EQ(findKey(json::array(), "x"), nullptr);
  std::string err;
  EXPECT_FALSE(parseJSON("{bad", &err).has_value());
  EXPECT_FALSE(err.empty());
}

std::string nested(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

std::string nestedObjects(std::size_t levels) {
  std::string s;
  for (std::size_t i = 0; i < levels; i++) s += "{\"k\":";
  return s + "0" + std::string(levels, '}');
}

// Documents from outside are refused beyond 128 levels, before the parser builds anything; what
// looks like a bracket inside a string is text, not nesting.
TEST(Json, DepthIsBounded) {
  const std::string quoteThenBrackets = "[\"\\\"" + std::string(500, '[') + "\"]";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } const cases[] = {
      {"arrays at the bound", nested(128), true},
      {"arrays one over", nested(129), false},
      {"objects at the bound", nestedObjects(128), true},
      {"objects one over", nestedObjects(129), false},
      {"mixed one over", "{\"a\":" + nested(128) + "}", false},
      {"60000 levels", nested(60000), false},
      {"deep and never closed", std::string(1 << 20, '['), false},
      {"after a byte-order mark", "\xEF\xBB\xBF" + nested(129), false},
      {"brackets inside a string", "[\"" + std::string(500, '[') + "\"]", true},
      {"escaped quote, then brackets still inside the string", quoteThenBrackets, true},
      {"many siblings",
       "[" +
           [] {
             std::string s;
             for (int i = 0; i < 1000; i++) s += (i ? "," : "") + nested(100);
             return s;
           }() +
           "]",
       true},
      {"a scalar", "\"[[[[\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto j = parseJSON(c.text, &err);
    EXPECT_EQ(j.has_value(), c.ok) << err;
    if (!c.ok) { EXPECT_EQ(err, kJsonTooDeep); }
    err.clear();
    auto o = parseOrderedJson(c.text, &err);
    EXPECT_EQ(o.has_value(), c.ok) << err;
    if (!c.ok) { EXPECT_EQ(err, kJsonTooDeep); }
    EXPECT_EQ(parseFirstJson(c.text).has_value(), c.ok);
  }
}

TEST(Json, ParseFormsDifferOnlyInTrailingTextAndKeyOrder) {
  // The first value is read whole; what follows it, however deep, is not looked at.
  for (std::string rest : {std::string(" {\"x\""), nested(500), std::string(" garbage")}) {
    auto first = parseFirstJson("{\"b\":1,\"a\":[2]}" + rest);
    ASSERT_TRUE(first.has_value()) << rest.substr(0, 20);
    EXPECT_EQ(*first, (json{{"a", json::array({2})}, {"b", 1}}));
    auto scalar = parseFirstJson("\"s\"" + rest);
    ASSERT_TRUE(scalar.has_value());
    EXPECT_EQ(*scalar, "s");
    EXPECT_FALSE(parseJSON("{\"b\":1}" + rest).has_value());
  }
  auto o = parseOrderedJson(R"({"z":1,"a":2})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->dump(), R"({"z":1,"a":2})");
  std::string err;
  EXPECT_FALSE(parseOrderedJson("{\"z\":", &err).has_value());
  EXPECT_NE(err.find("parse error"), std::string::npos) << err;
  EXPECT_FALSE(parseFirstJson("").has_value());
}

TEST(Settings, SplitList) {
  EXPECT_EQ(settings::splitList(" a, b ,,c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(settings::splitList("").empty());
}

TEST(Settings, NodeSecret) {
  ::unsetenv("VARKEL_NODE_SECRET");
  auto builtin = settings::nodeSecret();
  ASSERT_TRUE(builtin.has_value());
  auto want = hexDecode(VARKEL_TEST_NODE_SECRET);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(*builtin, std::string(want->begin(), want->end()));

  const std::string good(80, 'a');
  struct Case {
    std::string env;
    bool ok;
  } cases[] = {
      {good, true},
      {std::string(80, 'A'), true},
      {std::string(78, 'a'), false},
      {std::string(82, 'a'), false},
      {std::string(79, 'a') + "g", false},
#ifndef _WIN32
      // Windows keeps no empty variables: setting one to "" removes it.
      {"", false},
#endif
  };
  for (const auto& c : cases) {
    ::setenv("VARKEL_NODE_SECRET", c.env.c_str(), 1);
    auto got = settings::nodeSecret();
    EXPECT_EQ(got.has_value(), c.ok) << c.env;
    if (got && c.ok) { EXPECT_EQ(*got, std::string(40, '\xaa')) << c.env; }
  }
  ::unsetenv("VARKEL_NODE_SECRET");
}
