#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lib/protocol/protocol.h"

using namespace varkel;
using namespace varkel::protocol;

namespace {

Signature counting_sig() {
  Signature s{};
  for (std::size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(i);
  return s;
}

NodeDescriptor full_node() {
  NodeDescriptor n;
  n.id = "api-17";
  n.name = "东京 1";
  n.protocol = "vmess";
  n.address = "2001:db8::1";
  n.port = 443;
  n.country = "JP";
  n.city = "Tokyo";
  n.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  n.network = "tcp";
  n.type = "none";
  n.tls = true;
  n.sni = "sni.example";
  n.host = "host.example";
  n.path = "/ws";
  n.extra = json{{"alterID", 4}, {"security", "auto"}};
  n.sig = counting_sig();
  return n;
}

template <class T>
T round_trip(const T& v) {
  auto text = marshal(v);
  EXPECT_TRUE(text.ok()) << text.error().text();
  T back;
  Error err = unmarshalText(*text, back);
  EXPECT_FALSE(err) << err.text();
  return back;
}

}  // namespace

TEST(Records, RoundTripThroughJsonText) {
  Token tok{42, 1700000000, "lab", counting_sig()};
  EXPECT_EQ(round_trip(tok), tok);

  ExitDescriptor exit{"exit-1", {"192.0.2.1:443", "[2001:db8::2]:443"}, 0.25, counting_sig()};
  EXPECT_EQ(round_trip(exit), exit);

  RouteResponse routes{exit, {{"b1", "127.0.0.1:9000", "first"}, {"b2", "[::1]:9001", ""}}};
  EXPECT_EQ(round_trip(routes), routes);

  EXPECT_EQ(round_trip(RegisterResponse{7, "s3cret"}), (RegisterResponse{7, "s3cret"}));
  EXPECT_EQ(round_trip(AuthRequest{7, "s3cret"}), (AuthRequest{7, "s3cret"}));
  EXPECT_EQ(round_trip(AuthResponse{tok}), AuthResponse{tok});
  EXPECT_EQ(round_trip(GetRoutesRequest{tok}), GetRoutesRequest{tok});
  EXPECT_EQ(round_trip(GetNodesRequest{tok}), GetNodesRequest{tok});
  EXPECT_EQ(round_trip(full_node()), full_node());
  EXPECT_EQ(round_trip(GetNodesResponse{{full_node(), NodeDescriptor{}}}),
            (GetNodesResponse{{full_node(), NodeDescriptor{}}}));
  EXPECT_EQ(round_trip(ExitRoute{"exit-1", tok}), (ExitRoute{"exit-1", tok}));
  std::vector<NodeDescriptor> list{full_node()};
  EXPECT_EQ(round_trip(list), list);
  // to_json gives the same members as the text.
  EXPECT_EQ(to_json(full_node()), json::parse(*marshal(full_node())));
}

TEST(Records, WritesKeysInFieldOrderAndOmitsEmptyOnes) {
  Token tok{42, -5, "", Signature{}};
  std::string zeros;
  for (int i = 0; i < 64; i++) zeros += i == 0 ? "0" : ",0";
  EXPECT_EQ(*marshal(tok), "{\"uid\":42,\"exp\":-5,\"sig\":[" + zeros + "]}");
  tok.comment = "c";
  EXPECT_EQ(*marshal(tok), "{\"uid\":42,\"exp\":-5,\"comment\":\"c\",\"sig\":[" + zeros + "]}");

  EXPECT_EQ(*marshal(BridgeDescriptor{"b", "h:1", ""}), R"({"name":"b","addr":"h:1"})");
  EXPECT_EQ(*marshal(BridgeDescriptor{"b", "h:1", "n"}), R"({"name":"b","addr":"h:1","notes":"n"})");
  // Empty lists are written as arrays, never null.
  EXPECT_EQ(to_json(RouteResponse{}).at("bridges"), json::array());
  EXPECT_EQ(to_json(ExitDescriptor{}).at("addrs"), json::array());

  // A bare node keeps its non-omittable keys and drops the optional ones.
  json bare = to_json(NodeDescriptor{});
  for (const char* key : {"id", "name", "protocol", "address", "port", "country", "network", "type", "tls", "sig"}) {
    EXPECT_TRUE(bare.contains(key)) << key;
  }
  for (const char* key : {"city", "uuid", "sni", "host", "path", "extra"}) EXPECT_FALSE(bare.contains(key)) << key;
  NodeDescriptor empty_extra;
  empty_extra.extra = json::object();
  EXPECT_FALSE(to_json(empty_extra).contains("extra"));
  json full = to_json(full_node());
  for (const char* key : {"city", "uuid", "sni", "host", "path", "extra"}) EXPECT_TRUE(full.contains(key)) << key;
  EXPECT_EQ(full.at("extra").at("alterID"), 4);
  EXPECT_EQ(full.at("sig").size(), 64u);
}

TEST(Records, ReadsKeysCaseInsensitivelyAndIgnoresUnknownOnes) {
  Token tok;
  ASSERT_FALSE(unmarshalText(R"({"UID":5,"Exp":9,"COMMENT":"x","Sig":[1,2],"other":true})", tok));
  EXPECT_EQ(tok.uid, 5u);
  EXPECT_EQ(tok.exp, 9);
  EXPECT_EQ(tok.comment, "x");
  EXPECT_EQ(tok.sig[0], 1);
  EXPECT_EQ(tok.sig[1], 2);

  // The exact spelling wins over a folded one, whichever comes first.
  ASSERT_FALSE(unmarshalText(R"({"UID":1,"uid":2})", tok));
  EXPECT_EQ(tok.uid, 2u);

  AuthResponse auth;
  ASSERT_FALSE(unmarshalText(R"({"Token":{"uId":3,"EXP":4}})", auth));
  EXPECT_EQ(auth.token.uid, 3u);
  EXPECT_EQ(auth.token.exp, 4);

  RouteResponse routes;
  ASSERT_FALSE(
      unmarshalText(R"({"EXIT":{"HostName":"e","Cost_Per_GB":1.5},"Bridges":[{"NAME":"b","ADDR":"a:1"}]})", routes));
  EXPECT_EQ(routes.exit.hostname, "e");
  EXPECT_EQ(routes.exit.costPerGB, 1.5);
  ASSERT_EQ(routes.bridges.size(), 1u);
  EXPECT_EQ(routes.bridges[0].addr, "a:1");

  NodeDescriptor node;
  ASSERT_FALSE(unmarshalText(R"({"ID":"n1","Port":8443,"TLS":true,"Extra":{"alterid":0}})", node));
  EXPECT_EQ(node.id, "n1");
  EXPECT_EQ(node.port, 8443);
  EXPECT_TRUE(node.tls);
  // Map keys inside "extra" are data and keep their spelling.
  EXPECT_TRUE(node.extra.contains("alterid"));
}

TEST(Records, MissingAndNullMembersLeaveZeroValues) {
  Token tok{9, 9, "old", counting_sig()};
  ASSERT_FALSE(unmarshalText(R"({"uid":null,"comment":null})", tok));
  EXPECT_EQ(tok, Token{});
  ASSERT_FALSE(unmarshalText("null", tok));
  EXPECT_EQ(tok, Token{});
  RouteResponse routes;
  ASSERT_FALSE(unmarshalText(R"({"bridges":null})", routes));
  EXPECT_TRUE(routes.bridges.empty());
}

TEST(Records, SignatureArraysOfAnyLength) {
  Token tok;
  ASSERT_FALSE(unmarshalText(R"({"sig":[7,8,9]})", tok));
  Signature want{};
  want[0] = 7, want[1] = 8, want[2] = 9;
  EXPECT_EQ(tok.sig, want);

  std::string long_sig = "[";
  for (int i = 0; i < 70; i++) long_sig += (i ? "," : "") + std::to_string(i + 100);
  long_sig += "]";
  ASSERT_FALSE(unmarshalText(R"({"sig":)" + long_sig + "}", tok));
  EXPECT_EQ(tok.sig[0], 100);
  EXPECT_EQ(tok.sig[63], 163);
}

TEST(Records, RejectsValuesOfTheWrongType) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"uid":"5"})", "json: cannot unmarshal string into field Token.uid of type uint64"},
      {R"({"uid":-1})", "json: cannot unmarshal number -1 into field Token.uid of type uint64"},
      {R"({"uid":1.5})", "json: cannot unmarshal number 1.5 into field Token.uid of type uint64"},
      {R"({"exp":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Token.exp of type int64"},
      {R"({"sig":"AAAA"})", "json: cannot unmarshal string into field Token.sig of type [64]uint8"},
      {R"({"sig":[1,256]})", "json: cannot unmarshal number 256 into field Token.sig of type uint8"},
      {R"({"sig":[1,-1]})", "json: cannot unmarshal number -1 into field Token.sig of type uint8"},
      {R"([1,2])", "json: cannot unmarshal array into value of type Token"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Token tok;
    Error err = unmarshalText(c.json, tok);
    EXPECT_EQ(err.text(), c.want) << c.json;
  }

  NodeDescriptor node;
  EXPECT_EQ(unmarshalText(R"({"tls":"yes"})", node).text(),
            "json: cannot unmarshal string into field NodeDescriptor.tls of type bool");
  EXPECT_EQ(unmarshalText(R"({"extra":[1]})", node).text(),
            "json: cannot unmarshal array into field NodeDescriptor.extra of type map[string]any");
  GetNodesResponse nodes;
  EXPECT_EQ(unmarshalText(R"({"nodes":{}})", nodes).text(),
            "json: cannot unmarshal object into field GetNodesResponse.nodes of type []NodeDescriptor");
  // A bad member deep inside a list is reported with its own record's name.
  EXPECT_EQ(unmarshalText(R"({"nodes":[{"port":"x"}]})", nodes).text(),
            "json: cannot unmarshal string into field NodeDescriptor.port of type int64");
  AuthResponse auth;
  EXPECT_TRUE(unmarshalText(R"({"token":)", auth).text().starts_with("json: "));
  std::vector<NodeDescriptor> list;
  EXPECT_EQ(unmarshalText(R"({"id":"x"})", list).text(),
            "json: cannot unmarshal object into value of type []NodeDescriptor");
}

TEST(Records, NonFiniteFloatsAreNotWritten) {
  ExitDescriptor exit;
  exit.costPerGB = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(marshal(exit).error().text(), "json: unsupported value: NaN");
  RouteResponse routes;
  routes.exit.costPerGB = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(marshal(routes).error().text(), "json: unsupported value: -Inf");
}

TEST(ExitTarget, EncodesJsonAsUnpaddedBase64Url) {
  // Expected texts computed independently with Python's base64.urlsafe_b64encode; this one ends
  // in "fX0=" there, and the padding must be gone here.
  ExitRoute route{"exit-1.example", Token{42, 1700000000, "", counting_sig()}};
  EXPECT_EQ(route.EncodeTarget(),
            "halvex-exit:"
            "eyJob3N0IjoiZXhpdC0xLmV4YW1wbGUiLCJ0b2tlbiI6eyJ1aWQiOjQyLCJleHAiOjE3MDAwMDAwMDAsInNpZyI6WzAsMSwyLDMsNCw1"
            "LDYsNyw4LDksMTAsMTEsMTIsMTMsMTQsMTUsMTYsMTcsMTgsMTksMjAsMjEsMjIsMjMsMjQsMjUsMjYsMjcsMjgsMjksMzAsMzEsMzIs"
            "MzMsMzQsMzUsMzYsMzcsMzgsMzksNDAsNDEsNDIsNDMsNDQsNDUsNDYsNDcsNDgsNDksNTAsNTEsNTIsNTMsNTQsNTUsNTYsNTcsNTgs"
            "NTksNjAsNjEsNjIsNjNdfX0");

  // "?\?>" produces a '-' where standard base64 has '+'.
  Signature ff;
  ff.fill(255);
  ExitRoute odd{"?\?>", Token{1, 2, "c", ff}};
  std::string target = odd.EncodeTarget();
  EXPECT_TRUE(
      target.starts_with("halvex-exit:eyJob3N0IjoiPz8-IiwidG9rZW4iOnsidWlkIjoxLCJleHAiOjIsImNvbW1lbnQiOiJjIiwic2ln"));
  EXPECT_TRUE(target.ends_with("LDI1NSwyNTUsMjU1XX19")) << target;
  EXPECT_EQ(target.find_first_of("=+/"), std::string::npos);

  auto back = decodeTarget(target);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, odd);
  auto padded = decodeTarget(target + "=");
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(*padded, odd);
}

TEST(ExitTarget, DecodeRejectsForeignTexts) {
  struct Case {
    std::string target;
    const char* want_prefix;
  } cases[] = {
      {"example.org:443", "protocol: exit route without the \"halvex-exit:\" prefix"},
      {"halvex-exit:ab+c", "protocol: exit route is not base64url"},
      {"halvex-exit:a", "protocol: exit route is not base64url"},
      {"halvex-exit:", "protocol: exit route: unexpected end of JSON input"},
      {"halvex-exit:bm90IGpzb24", "protocol: exit route: json: "},  // "not json"
      {"halvex-exit:eyJob3N0IjoxfQ", "protocol: exit route: json: cannot unmarshal number into field ExitRoute.host"},
  };
  for (const auto& c : cases) {
    auto r = decodeTarget(c.target);
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_TRUE(r.error().text().starts_with(c.want_prefix)) << c.target << " -> " << r.error().text();
  }
}

TEST(SplitHostPort, SplitsAtTheLastColon) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {"example.org:443", true, "example.org", "443"},
      {"[::1]:80", true, "[::1]", "80"},
      {"[2001:db8::1]:8443", true, "[2001:db8::1]", "8443"},
      {"::1", true, ":", "1"},
      {"a:b:c", true, "a:b", "c"},
      {"host:http", true, "host", "http"},
      {":80", false, "", ""},
      {"host:", false, "", ""},
      {"host", false, "", ""},
      {"", false, "", ""},
      {":", false, "", ""},
  };
  for (const auto& c : cases) {
    HostPort hp = SplitHostPort(c.in);
    EXPECT_EQ(hp.ok, c.ok) << c.in;
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}
