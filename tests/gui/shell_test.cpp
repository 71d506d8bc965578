// The desktop shell's platform-neutral pieces: the command line, the window size, the status
// answer, the page reload URL, where the client is looked for, what the status watch tells and
// the page shown when the client cannot be reached.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "bin/gui/shell.h"

namespace varkel::gui {

void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }

namespace {

TEST(AutoWindowSize, ScalesWithDpiAndFitsNineTenthsOfTheWorkArea) {
  struct Case {
    int dpi, workH;
    Size want;
  };
  const Case cases[] = {
      {96, 1080, {390, 645}},  {144, 1080, {585, 968}},
      {192, 1040, {566, 936}},  // limit 936; width ⌊936/1290 × 780 + 0.5⌋
      {96, 600, {327, 540}},   {192, 1080, {588, 972}},
      {72, 1080, {390, 645}},  // below 96 DPI the scale stays 1
      {96, 0, {390, 645}},     // work area unknown
      {96, 716, {389, 644}},   // ⌊716 × 9 / 10⌋ = 644 is just below 645; ⌊644/645 × 390 + 0.5⌋
      {96, 717, {390, 645}},   // 645 fits exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autoWindowSize(c.dpi, c.workH), c.want) << c.dpi << " dpi, work area " << c.workH;
  }
}

TEST(GuiFlags, ParsedLikeGoFlags) {
  auto f =
      parseGuiFlags("gui", {"-url", "http://127.0.0.1:1234", "--title=T", "-w", "800", "-h=600", "rest", "-w", "1"});
  EXPECT_EQ(f.exitStatus, -1);
  EXPECT_EQ(f.url, "http://127.0.0.1:1234");
  EXPECT_EQ(f.title, "T");
  EXPECT_EQ(windowSize(f, 96, 1080), (Size{800, 600}));

  auto d = parseGuiFlags("gui", {});
  EXPECT_EQ(d.url, "http://127.0.0.1:9976");
  EXPECT_EQ(d.title, "岚途加速器");

  // One of the two below 1: both come from the screen.
  EXPECT_EQ(windowSize(parseGuiFlags("gui", {"-w", "800"}), 96, 1080), (Size{390, 645}));
  EXPECT_EQ(windowSize(parseGuiFlags("gui", {"-w", "800", "-h", "-3"}), 144, 1080), (Size{585, 968}));

  struct Bad {
    std::vector<std::string> args;
    int status;
    const char* first;  // first line of the message
  };
  const Bad bad[] = {
      {{"-w", "wide"}, 2, "invalid value \"wide\" for flag -w: parse error"},
      {{"-title"}, 2, "flag needs an argument: -title"},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-help"}, 0, "Usage of gui:"},
  };
  for (const auto& b : bad) {
    auto r = parseGuiFlags("gui", b.args);
    EXPECT_EQ(r.exitStatus, b.status) << b.first;
    EXPECT_EQ(r.message.substr(0, r.message.find('\n')), b.first);
  }
}

TEST(StatusConnected, ReadsConnectedOfTheExchangerStatus) {
  struct Case {
    const char* body;
    bool want;
  };
  const Case cases[] = {
      {R"({"connected":{"connected":true,"node":"x"},"mode":"auto"})", true},
      {R"({"connected":{"connected":false}})", false},
      {R"({"connected":true})", false},
      {R"({"connected":{"connected":"true"}})", false},
      {R"({})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(statusConnected(c.body), c.want) << c.body;
}

TEST(ReloadURL, AddsANanosecondCacheBuster) {
  std::string u = reloadURL("http://127.0.0.1:9976");
  const std::string prefix = "http://127.0.0.1:9976?t=";
  ASSERT_EQ(u.rfind(prefix, 0), 0u) << u;
  std::string digits = u.substr(prefix.size());
  EXPECT_GE(digits.size(), 19u) << u;  // nanoseconds since 1970 have 19 digits
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << u;
}

TEST(ClientCandidates, OwnFolderThenBuildBesideItThenTheInstallPrefixNeverTheWorkingDirectory) {
  EXPECT_EQ(clientCandidates("/opt/varkel/bin"),
            (std::vector<std::string>{"/opt/varkel/bin/varkel-client", "/opt/varkel/build/varkel-client"}));
  EXPECT_EQ(clientCandidates("/home/u/src/build/bin", "/usr/bin"),
            (std::vector<std::string>{"/home/u/src/build/bin/varkel-client", "/home/u/src/build/build/varkel-client",
                                      "/usr/bin/varkel-client"}));
  // Installed as /usr/bin/varkel-gui: the prefix's folder is its own and is listed once.
  EXPECT_EQ(clientCandidates("/usr/bin", "/usr/bin/"),
            (std::vector<std::string>{"/usr/bin/varkel-client", "/usr/build/varkel-client"}));
}

TEST(GuiFlags, HiddenIsABooleanFlag) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool hidden;
    std::string url;
  };
  const Case cases[] = {
      {{}, -1, false, "http://127.0.0.1:9976"},
      {{"-hidden"}, -1, true, "http://127.0.0.1:9976"},
      // It takes no value of its own: the next word is the next flag.
      {{"-hidden", "-url", "http://127.0.0.1:1"}, -1, true, "http://127.0.0.1:1"},
      {{"--hidden=true"}, -1, true, "http://127.0.0.1:9976"},
      {{"-hidden=false"}, -1, false, "http://127.0.0.1:9976"},
      {{"-hidden=0"}, -1, false, "http://127.0.0.1:9976"},
      {{"-hidden=maybe"}, 2, false, "http://127.0.0.1:9976"},
  };
  for (const auto& c : cases) {
    auto f = parseGuiFlags("gui", c.args);
    std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(f.exitStatus, c.status) << args << f.message;
    if (c.status != -1) continue;
    EXPECT_EQ(f.hidden, c.hidden) << args;
    EXPECT_EQ(f.url, c.url) << args;
  }
  EXPECT_NE(parseGuiFlags("gui", {"-help"}).message.find("  -hidden\n"), std::string::npos);
}

TEST(ControlPort, FromTheURLOrTheScheme) {
  struct Case {
    const char* url;
    int port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9976", 9976},
      {"http://127.0.0.1:9976/x?y", 9976},
      {"http://localhost", 80},
      {"https://localhost/", 443},
      {"http://[::1]:8080", 8080},
      {"http://[::1]", 80},
      {"http://h:0", 0},
      {"http://h:70000", 0},
      {"127.0.0.1:9976", 0},
      {"http://:9976", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(controlPort(c.url), c.port) << c.url;
}

TEST(ClientLogPath, StateHomeOrItsDefault) {
  const char* oldState = std::getenv("XDG_STATE_HOME");
  const char* oldHome = std::getenv("HOME");
  std::string savedState = oldState ? oldState : "", savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_STATE_HOME", "/var/st", 1);
  EXPECT_EQ(clientLogPath(), "/var/st/Varkel/varkel-client.log");
  ::setenv("XDG_STATE_HOME", "relative/st", 1);  // not absolute: ignored
  EXPECT_EQ(clientLogPath(), "/home/u/.local/state/Varkel/varkel-client.log");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(clientLogPath(), "/home/u/.local/state/Varkel/varkel-client.log");
  if (oldState) ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(ParseStatus, ConnectedAndTheKickMessage) {
  auto st = parseStatus(R"({"connected":{"connected":false},"kicked":"账号已在其他设备登录"})");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->connected);
  EXPECT_EQ(st->kicked, "账号已在其他设备登录");
  st = parseStatus(R"({"connected":{"connected":true},"kicked":7})");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->connected);
  EXPECT_EQ(st->kicked, "");
  // Any answer is an answer: a body that is not the status still means the client is there.
  EXPECT_TRUE(parseStatus("404 page not found"));
}

// ---- the status watch

using Clock = StatusWatch::Clock;
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
Clock::time_point at(double seconds) {
  return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}
std::optional<ClientStatus> on() { return ClientStatus{true, ""}; }
std::optional<ClientStatus> off(const std::string& kicked = "") { return ClientStatus{false, kicked}; }
std::vector<std::string> summaries(const std::vector<Notice>& ns) {
  std::vector<std::string> out;
  for (const auto& n : ns) out.push_back(n.summary);
  return out;
}
using Names = std::vector<std::string>;

TEST(StatusWatch, AnUnaskedDropIsToldOnceAndTheUsersOwnDisconnectIsNot) {
  StatusWatch w;
  EXPECT_EQ(summaries(w.observe(on(), at(0))), Names{});  // the first read only learns the state
  EXPECT_EQ(w.trayState(at(0)), TrayState::kConnected);
  EXPECT_EQ(summaries(w.observe(off(), at(2))), Names{"连接已断开"});
  EXPECT_EQ(summaries(w.observe(off(), at(4))), Names{});
  EXPECT_EQ(w.trayState(at(4)), TrayState::kDisconnected);

  // The user disconnects: the drop seen during the request and shortly after it is theirs.
  w.observe(on(), at(6));
  w.actionStarted(at(7));
  w.actionEnded(at(8));
  EXPECT_EQ(summaries(w.observe(off(), at(8 + StatusWatch::kActionGrace.count() - 0.5))), Names{});
  // Later drops are not.
  w.observe(on(), at(20));
  EXPECT_EQ(summaries(w.observe(off(), at(22))), Names{"连接已断开"});

  // A request that never reports its end (the page reloaded under it) stops covering drops.
  w.observe(on(), at(30));
  w.actionStarted(at(31));
  EXPECT_EQ(summaries(w.observe(off(), at(40))), Names{});
  w.observe(on(), at(45));
  EXPECT_EQ(summaries(w.observe(off(), at(31 + StatusWatch::kActionLimit.count() + 1))), Names{"连接已断开"});
}

TEST(StatusWatch, AClientThatStopsWhileConnectedIsADrop) {
  StatusWatch w;
  w.observe(on(), at(0));
  auto ns = w.observe(std::nullopt, at(2));
  ASSERT_EQ(summaries(ns), Names{"连接已断开"});
  EXPECT_NE(ns[0].body.find("客户端"), std::string::npos) << ns[0].body;
  EXPECT_EQ(summaries(w.observe(std::nullopt, at(4))), Names{});
  EXPECT_EQ(summaries(w.observe(off(), at(6))), Names{});  // back, not connected: nothing new
  // A client that was down while disconnected says nothing at all.
  StatusWatch idle;
  idle.observe(off(), at(0));
  EXPECT_EQ(summaries(idle.observe(std::nullopt, at(2))), Names{});
}

TEST(StatusWatch, AKickIsToldOnceWithTheClientsMessageInsteadOfTheDrop) {
  const std::string msg = "账号已在其他设备登录，本机已断开连接并退出登录";
  StatusWatch w;
  w.observe(on(), at(0));
  auto ns = w.observe(off(msg), at(2));
  ASSERT_EQ(summaries(ns), Names{"账号已在其他设备登录"});
  EXPECT_EQ(ns[0].body, msg);
  // The client reports it on every poll until the next sign-in.
  EXPECT_EQ(summaries(w.observe(off(msg), at(4))), Names{});
  EXPECT_EQ(summaries(w.observe(std::nullopt, at(6))), Names{});
  EXPECT_EQ(summaries(w.observe(off(msg), at(8))), Names{});
  // Signed in again, kicked again: a new notice.
  w.observe(on(), at(10));
  EXPECT_EQ(summaries(w.observe(off(msg), at(12))), Names{"账号已在其他设备登录"});
  // Even while the user is busy with a request: the kick is never their doing.
  w.observe(off(), at(14));
  w.actionStarted(at(15));
  EXPECT_EQ(summaries(w.observe(off(msg), at(16))), Names{"账号已在其他设备登录"});

  // A kick already reported when gui starts is old news.
  StatusWatch late;
  EXPECT_EQ(summaries(late.observe(off(msg), at(0))), Names{});
}

TEST(StatusWatch, ConnectingShowsUntilTheAnswerAndAFailureOutOfSightIsTold) {
  StatusWatch w;
  w.observe(off(), at(0));
  w.connectStarted(at(1));
  EXPECT_EQ(w.trayState(at(1)), TrayState::kConnecting);
  // The status may report the connection before the connect's answer is in.
  w.observe(on(), at(2));
  EXPECT_EQ(w.trayState(at(2)), TrayState::kConnected);
  EXPECT_EQ(w.connectEnded(false, "", false), std::nullopt);
  EXPECT_EQ(w.trayState(at(3)), TrayState::kConnected);

  w.observe(off(), at(4));
  struct Case {
    bool failed;
    std::string why;
    bool userSees;
    std::optional<Notice> want;
  };
  const Case cases[] = {
      {true, "连接失败：节点无响应", false, Notice{"连接失败", "连接失败：节点无响应"}},
      {true, "连接失败：节点无响应", true, std::nullopt},
      {true, "", false, Notice{"连接失败", "无法连接到加速节点，请打开窗口重试。"}},
      {false, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    w.connectStarted(at(5));
    EXPECT_EQ(w.trayState(at(5)), TrayState::kConnecting);
    auto n = w.connectEnded(c.failed, c.why, c.userSees);
    EXPECT_EQ(n.has_value(), c.want.has_value()) << c.why << " sees " << c.userSees;
    if (n && c.want) { EXPECT_EQ(*n, *c.want); }
    EXPECT_EQ(w.trayState(at(6)), TrayState::kDisconnected);
  }
  // A connect whose end never comes stops showing as connecting.
  w.connectStarted(at(10));
  EXPECT_EQ(w.trayState(at(10 + StatusWatch::kActionLimit.count() + 1)), TrayState::kDisconnected);
}

TEST(TrayState, IconNamesAndStateWords) {
  EXPECT_STREQ(trayIconName(TrayState::kConnected), "varkel-connected");
  EXPECT_STREQ(trayIconName(TrayState::kConnecting), "varkel-connecting");
  EXPECT_STREQ(trayIconName(TrayState::kDisconnected), "varkel-disconnected");
  EXPECT_STREQ(trayStateText(TrayState::kConnected), "已连接");
  EXPECT_STREQ(trayStateText(TrayState::kDisconnected), "未连接");
}

TEST(TroublePage, SaysWhatFailedAndWhatToDoInBothLanguages) {
  struct Case {
    ClientTrouble::Kind kind;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {ClientTrouble::Kind::kPortTaken, {"控制端口 9976 已被其他程序占用", "is in use by another program", "ss -ltnp"}},
      {ClientTrouble::Kind::kNotFound, {"找不到客户端程序 varkel-client", "was not found", "Reinstall"}},
      {ClientTrouble::Kind::kExited, {"启动后立即退出", "exited right after it started"}},
      {ClientTrouble::Kind::kNoAnswer, {"没有在端口 9976 上响应", "does not answer on port 9976"}},
  };
  for (const auto& c : cases) {
    ClientTrouble t;
    t.kind = c.kind;
    t.port = 9976;
    t.address = "127.0.0.1:9976";
    t.logPath = "/home/u/.local/state/Varkel/varkel-client.log";
    t.detail = "/usr/bin/varkel-client ended <before> answering & \"quit\"";
    std::string html = troublePage(t);
    for (const auto& s : c.says) EXPECT_NE(html.find(s), std::string::npos) << s;
    EXPECT_NE(html.find("无法连接到客户端"), std::string::npos);
    EXPECT_NE(html.find("Cannot reach the client"), std::string::npos);
    EXPECT_NE(html.find("<code>127.0.0.1:9976</code>"), std::string::npos);
    EXPECT_NE(html.find("<code>/home/u/.local/state/Varkel/varkel-client.log</code>"), std::string::npos);
    // Details come from outside (paths, error texts): they never become markup.
    EXPECT_NE(html.find("ended &lt;before&gt; answering &amp; &quot;quit&quot;"), std::string::npos);
    EXPECT_EQ(html.find("<before>"), std::string::npos);
  }
}

TEST(ChildEnded, SeesTheEndWithoutReaping) {
  pid_t quick = ::fork();
  if (quick == 0) ::_exit(3);
  pid_t slow = ::fork();
  if (slow == 0) {
    ::pause();
    ::_exit(0);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!childEnded(quick) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(childEnded(quick));
  EXPECT_FALSE(childEnded(slow));
  // Still there for its reaper, with its status.
  int st = 0;
  EXPECT_EQ(::waitpid(quick, &st, 0), quick);
  EXPECT_EQ(WEXITSTATUS(st), 3);
  ::kill(slow, SIGKILL);
  EXPECT_EQ(::waitpid(slow, &st, 0), slow);
  EXPECT_TRUE(childEnded(slow));  // reaped: gone all the same
}

TEST(PortAccepts, TrueOnlyWhileSomethingListens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_FALSE(portAccepts(url));  // bound, not listening
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(portAccepts(url));
  EXPECT_TRUE(portAccepts(url + "/v1/status"));
  ::close(fd);
  EXPECT_FALSE(portAccepts(url));
  EXPECT_FALSE(portAccepts("not a url"));
}

TEST(Up, FalseWhenNothingListensTrueForAnyHttpAnswer) {
  // Port 9 on loopback: nothing listens there in the test environment.
  EXPECT_FALSE(up("http://127.0.0.1:9"));
  EXPECT_FALSE(trayConnected("http://127.0.0.1:9"));
}

}  // namespace
}  // namespace varkel::gui
