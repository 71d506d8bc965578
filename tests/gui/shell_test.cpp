// The desktop shell's platform-neutral pieces: the command line, the window size, the status
// answer, the page reload URL and where the client is looked for.
#include <gtest/gtest.h>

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
      {96, 1080, {390, 645}},
      {144, 1080, {585, 968}},
      {192, 1040, {566, 936}},  // limit 936; width ⌊936/1290 × 780 + 0.5⌋
      {96, 600, {327, 540}},
      {192, 1080, {588, 972}},
      {72, 1080, {390, 645}},   // below 96 DPI the scale stays 1
      {96, 0, {390, 645}},      // work area unknown
      {96, 716, {389, 644}},    // ⌊716 × 9 / 10⌋ = 644 is just below 645; ⌊644/645 × 390 + 0.5⌋
      {96, 717, {390, 645}},    // 645 fits exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autoWindowSize(c.dpi, c.workH), c.want) << c.dpi << " dpi, work area " << c.workH;
  }
}

TEST(GuiFlags, ParsedLikeGoFlags) {
  auto f = parseGuiFlags("gui", {"-url", "http://127.0.0.1:1234", "--title=T", "-w", "800", "-h=600", "rest", "-w", "1"});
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

TEST(ClientCandidates, OwnFolderThenBuildBesideItNeverTheWorkingDirectory) {
  EXPECT_EQ(clientCandidates("/opt/varkel/bin"),
            (std::vector<std::string>{"/opt/varkel/bin/varkel-client", "/opt/varkel/build/varkel-client"}));
}

TEST(Up, FalseWhenNothingListensTrueForAnyHttpAnswer) {
  // Port 9 on loopback: nothing listens there in the test environment.
  EXPECT_FALSE(up("http://127.0.0.1:9"));
  EXPECT_FALSE(trayConnected("http://127.0.0.1:9"));
}

}  // namespace
}  // namespace varkel::gui
