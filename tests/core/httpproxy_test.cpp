// HTTP proxy wire format: reading the head, the request line, CONNECT and absolute-form plans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/traffic/httpproxy.h"
#include "socks5_testconn.h"

namespace varkel {
namespace {

using testing::Script;
using traffic::httpproxy::Plan;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Plan plan(std::string_view head) { return traffic::httpproxy::planRequest(asBytes(head)); }

TEST(HttpProxyReplies, AreByteExact) {
  EXPECT_EQ(traffic::httpproxy::kReplyEstablished, "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_EQ(traffic::httpproxy::kReplyEstablished.size(), 39u);
  EXPECT_EQ(traffic::httpproxy::kReplyBadRequest, "HTTP/1.1 400 Bad Request\r\n\r\n");
  EXPECT_EQ(traffic::httpproxy::kReplyBadGateway, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
}

TEST(HttpProxyHead, ReadsUntilTheBlankLineHoweverTheBytesArrive) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;  // the buffer returned
  };
  const std::string head = "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const Case cases[] = {
      {"one read", {head}, head},
      {"terminator split across reads", {head.substr(0, head.size() - 3), head.substr(head.size() - 3)}, head},
      {"terminator split 1/3", {head.substr(0, head.size() - 1), "\n"}, head},
      {"early bytes in the same read", {head + "\x16\x03\x01"}, head + "\x16\x03\x01"},
      {"body in the same read",
       {"POST http://a.test/ HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"},
       "POST http://a.test/ HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"},
      // Nothing past the read that completed the head is waited for.
      {"later reads untouched", {head, "later"}, head},
  };
  for (const auto& c : cases) {
    Script s(c.chunks);
    Result<Bytes> r = s.run(traffic::httpproxy::readHead(*s.conn, std::chrono::seconds(30)));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(text(*r), c.want) << c.name;
    EXPECT_EQ(s.conn->read_deadline, kNoDeadline) << c.name << ": the deadline is cleared after the head";
    EXPECT_EQ(s.conn->read_deadline_sets, 2) << c.name;
  }
}

TEST(HttpProxyHead, FailsWithoutTheBlankLineOrBeyondTheCap) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"closed before anything", {}},
      {"closed without CRLFCRLF", {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n"}},
      {"bare LF blank line is not the end", {"GET http://a.test/ HTTP/1.1\nHost: a.test\n\n"}},
      // 131,073 bytes without the end: the cap is passed. What follows is never read.
      {"over the cap", {std::string(traffic::httpproxy::kMaxHead + 1, 'a'), "\r\n\r\n"}},
  };
  for (const auto& c : cases) {
    Script s(c.chunks);
    Result<Bytes> r = s.run(traffic::httpproxy::readHead(*s.conn, std::chrono::seconds(30)));
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(s.conn->read_deadline, kNoDeadline) << c.name;
  }
}

TEST(HttpProxyHead, AcceptsAHeadUpToTheCap) {
  // 131,072 bytes in total, ending with the blank line: just within the cap.
  std::string line = "GET http://a.test/ HTTP/1.1\r\nX-Pad: ";
  std::string head = line + std::string(traffic::httpproxy::kMaxHead - line.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size(), traffic::httpproxy::kMaxHead);
  Script s({head});
  Result<Bytes> r = s.run(traffic::httpproxy::readHead(*s.conn, std::chrono::seconds(30)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->size(), traffic::httpproxy::kMaxHead);
  EXPECT_EQ(s.conn->reads, int(traffic::httpproxy::kMaxHead / traffic::httpproxy::kHeadChunk))
      << "reads 4,096 bytes at a time";
}

TEST(HttpProxyRequestLine, SplitsTwoWords) {
  struct Case {
    std::string buf, method, target;
  };
  const Case cases[] = {
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "http://a/"},
      {"GET http://a/ HTTP/1.1\nHost: a\r\n\r\n", "GET", "http://a/"},
      {"  GET \t http://a/   HTTP/1.1 extra\r\n", "GET", "http://a/"},
      {"GET\r\n\r\n", "GET", ""},
      {"\r\n\r\n", "", ""},
      {"CONNECT a:1", "CONNECT", "a:1"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*"},
  };
  for (const auto& c : cases) {
    auto rl = traffic::httpproxy::parseRequestLine(asBytes(c.buf));
    EXPECT_EQ(rl.method, c.method) << c.buf;
    EXPECT_EQ(rl.target, c.target) << c.buf;
  }
}

TEST(HttpProxyUrl, HostFromAbsoluteAndOriginOf) {
  struct Case {
    std::string target, authority, origin;
  };
  const Case cases[] = {
      {"http://host.test/a/b?c=1", "host.test", "/a/b?c=1"},
      {"https://host.test", "host.test", "/"},
      {"http://host.test:8080/", "host.test:8080", "/"},
      {"http://[::1]:8080/x", "[::1]:8080", "/x"},
      {"http://host.test?q=1", "host.test?q=1", "/"},
      {"//host.test/p", "host.test", "/p"},
      {"http:///path", "", "/path"},  // empty authority: rest begins with "/"
      {"/index.html", "", "/index.html"},
      {"http://", "", "http://"},  // "//" with nothing after it does not count
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(traffic::httpproxy::hostFromAbsolute(c.target), c.authority) << c.target;
    EXPECT_EQ(traffic::httpproxy::originOf(c.target), c.origin) << c.target;
  }
}

TEST(HttpProxyPlan, ConnectRoutesTheTargetAndKeepsEarlyBytes) {
  struct Case {
    std::string head;
    std::string host, target, first;
  };
  const Case cases[] = {
      {"CONNECT host.test:8443 HTTP/1.1\r\n\r\n", "host.test", "host.test:8443", ""},
      {"CONNECT host.test HTTP/1.1\r\nHost: host.test\r\n\r\n", "host.test", "host.test:443", ""},
      {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", "::1", "[::1]:443", ""},
      {"CONNECT 10.0.0.5:22 HTTP/1.1\r\n\r\nSSH-2.0-x\r\n", "10.0.0.5", "10.0.0.5:22", "SSH-2.0-x\r\n"},
      // A bracketed IPv6 address without a port gets the default one; an empty port stays empty
      // (the dial refuses it).
      {"CONNECT [2001:db8::1] HTTP/1.1\r\n\r\n", "2001:db8::1", "[2001:db8::1]:443", ""},
      {"CONNECT host.test: HTTP/1.1\r\n\r\n", "host.test", "host.test:", ""},
      {"CONNECT HTTP/1.1\r\n\r\n", "HTTP/1.1", "HTTP/1.1:443", ""},
      {"CONNECT\r\n\r\n", "", ":443", ""},
      // Only the first CR LF CR LF ends the head; a second one is tunnel data.
      {"CONNECT a.test:443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", "a.test", "a.test:443", "GET / HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Plan p = plan(c.head);
    EXPECT_EQ(p.kind, Plan::Kind::kConnect) << c.head;
    EXPECT_EQ(p.host, c.host) << c.head;
    EXPECT_EQ(p.target, c.target) << c.head;
    EXPECT_EQ(text(p.first), c.first) << c.head;
  }
}

TEST(HttpProxyPlan, AbsoluteFormIsRewrittenByteExact) {
  struct Case {
    std::string head;
    std::string host, target, first;
  };
  const Case cases[] = {
      {"GET http://host.test/a/b?c=1 HTTP/1.0\r\nHost: host.test\r\nUser-Agent: t\r\n\r\n", "host.test", "host.test:80",
       "GET /a/b?c=1 HTTP/1.1\r\nHost: host.test\r\nUser-Agent: t\r\n\r\n"},
      {"GET https://host.test HTTP/1.1\r\n\r\n", "host.test", "host.test:443", "GET / HTTP/1.1\r\n\r\n"},
      {"GET HTTPS://host.test/x HTTP/1.1\r\n\r\n", "host.test", "host.test:443", "GET /x HTTP/1.1\r\n\r\n"},
      {"GET http://host.test:8080/ HTTP/1.1\r\n\r\n", "host.test", "host.test:8080", "GET / HTTP/1.1\r\n\r\n"},
      {"GET http://[::1]:8080/ HTTP/1.1\r\n\r\n", "::1", "[::1]:8080", "GET / HTTP/1.1\r\n\r\n"},
      // A bare LF after the request line: the header lines follow complete.
      {"GET http://h.test/ HTTP/1.1\nHost: h.test\r\nAccept: */*\r\n\r\n", "h.test", "h.test:80",
       "GET / HTTP/1.1\r\nHost: h.test\r\nAccept: */*\r\n\r\n"},
      // Header case, odd spacing, proxy headers and a body that came with the head: all unchanged.
      {"POST http://h.test/f HTTP/1.1\r\nproxy-connection:  keep-alive\r\nContent-Length: 2\r\n\r\nhi", "h.test",
       "h.test:80", "POST /f HTTP/1.1\r\nproxy-connection:  keep-alive\r\nContent-Length: 2\r\n\r\nhi"},
      // The method is kept as sent; lower-case connect is not a tunnel.
      {"connect http://h.test:443 HTTP/1.1\r\n\r\n", "h.test", "h.test:443", "connect / HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Plan p = plan(c.head);
    EXPECT_EQ(p.kind, Plan::Kind::kForward) << c.head;
    EXPECT_EQ(p.host, c.host) << c.head;
    EXPECT_EQ(p.target, c.target) << c.head;
    EXPECT_EQ(text(p.first), c.first) << c.head;
  }
}

TEST(HttpProxyPlan, RequestsWithoutASplittableAuthorityAreBad) {
  const char* heads[] = {
      "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n",
      "connect host.test:443 HTTP/1.1\r\n\r\n",
      "GET\r\n\r\n",
      "\r\n\r\n",
      "GET http:// HTTP/1.1\r\n\r\n",
      // An IPv6 literal without brackets does not split into host and port: never guessed at.
      "CONNECT ::1 HTTP/1.1\r\n\r\n",
      "CONNECT 2001:db8::5:80 HTTP/1.1\r\n\r\n",
      "CONNECT ::ffff:8.8.8.8:80 HTTP/1.1\r\n\r\n",
      "GET http://2001:db8::5:80/x HTTP/1.1\r\n\r\n",
      "GET http://::1/x HTTP/1.1\r\n\r\n",
      "CONNECT [::1]x:80 HTTP/1.1\r\n\r\n",
      "CONNECT a]b:80 HTTP/1.1\r\n\r\n",
  };
  for (const char* h : heads) EXPECT_EQ(plan(h).kind, Plan::Kind::kBadRequest) << h;
}

}  // namespace
}  // namespace varkel
