// The desktop shell on a private X screen and session bus: the window's size and place, the
// launcher and its restart of a dead client, the error page, the single instance, the tray (icon,
// tooltip, menu, activation) over D-Bus, the notifications, and the browser fallback.
#include <sched.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/core/lab_fixture.h"
#include "tests/gui/desktop.h"
#include "tests/support/v2ray.h"

namespace varkel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTitle = "岚途加速器";
const std::vector<std::string> kMenu = {"显示", "", "快速连接", "切换账号", "", "退出"};

std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.separator ? "" : e.label);
  return out;
}

std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(read_file_text(task.path().string() + "/children"));
    for (int c; in >> c;) out.push_back(c);
  }
  return out;
}

// The sockets and pipes a process holds open ("socket:[inode]", "pipe:[inode]").
std::set<std::string> channelsOf(int pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && (target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0)) out.insert(target);
  }
  return out;
}

// Copies of gui share one per-user instance name (an abstract socket, which lives in the network
// namespace), and other test runs on this machine may start gui as the same user. With root the
// whole test moves into a network namespace of its own, loopback up, before any thread or child
// exists, so such a run can neither answer nor take this one's name and ports.
class OwnNetworkNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
    int st = 0;
    runTool({"/usr/sbin/ip", "link", "set", "lo", "up"}, {}, &st);
    if (st != 0) std::fprintf(stderr, "gui tests: loopback not up in the new namespace (status %d)\n", st);
  }
};
const auto* const kOwnNamespace = ::testing::AddGlobalTestEnvironment(new OwnNetworkNamespace);

class GuiTest : public LabTest {
 protected:
  void TearDown() override {
    for (int pid : strays) ::kill(pid, SIGKILL);
  }

  static std::string outputDir() {
    const char* d = std::getenv("VARKEL_TEST_OUTPUT");
    std::string dir = d != nullptr ? d : "test-output/gui";
    fs::create_directories(dir);
    return dir;
  }

  // A fresh screen and bus; the test is skipped when no display server can start here.
  void startDesktop(int w = 1920, int h = 1080) {
    desk = std::make_unique<Desktop>();
    std::string why;
    if (!desk->start(w, h, &why)) GTEST_SKIP() << "no display server can start here: " << why;
  }

  void startWatcher() {
    std::string why;
    watcher = std::make_unique<SniWatcher>();
    ASSERT_TRUE(watcher->start(desk->busAddress, &why)) << why;
  }
  void startSink() {
    std::string why;
    sink = std::make_unique<NotificationSink>();
    ASSERT_TRUE(sink->start(desk->busAddress, &why)) << why;
  }
  std::vector<std::string> noticeSummaries() {
    std::vector<std::string> out;
    for (const auto& n : sink->received()) out.push_back(n.summary);
    return out;
  }
  // Changes the stand-in client's state as the client itself would, unasked by the user.
  void fakeSet(const json& change) {
    std::string out = curl({"-s", "-X", "POST", "-d", change.dump(), fakeURL() + "/v1/test/set"});
    ASSERT_EQ(out, R"({"ok":true})") << change.dump();
  }
  int fakeCount(const std::string& prefix) {
    std::istringstream in(read_file_text(fakeLog));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::string iconName() { return watcher->itemProperty("IconName"); }
  bool iconBecomes(const std::string& name) {
    return wait_until([&] { return iconName() == name; }, 10s);
  }
  // gui and its web engine module alone in a folder of their own (with whatever else is put there).
  std::string appFolder() {
    std::string bin = home.path() + "/app/bin";
    fs::create_directories(bin);
    fs::copy_file(bin_path("gui"), bin + "/gui", fs::copy_options::overwrite_existing);
    fs::copy_file(bin_path("varkel-gui-webkit.so"), bin + "/varkel-gui-webkit.so",
                  fs::copy_options::overwrite_existing);
    return bin;
  }

  // The stand-in control API on a free port, recording requests in fakeLog.
  void startFake(const std::vector<std::string>& options = {}) {
    fakePort = free_port();
    fakeLog = home.file("requests.log");
    std::vector<std::string> argv{"/usr/bin/python3", VARKEL_GUI_FAKE_CONTROL, std::to_string(fakePort), fakeLog};
    argv.insert(argv.end(), options.begin(), options.end());
    fake = Process::start(argv);
    ASSERT_TRUE(wait_for_port(fakePort)) << fake.output();
  }
  std::string fakeURL() const { return "http://" + local(fakePort); }
  // A request line the stand-in recorded that starts with prefix.
  bool fakeSaw(const std::string& prefix) {
    std::istringstream in(read_file_text(fakeLog));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  std::map<std::string, std::string> guiEnv(const std::map<std::string, std::string>& extra = {}) {
    auto e = env;
    for (const auto& [k, v] : desk->env()) e[k] = v;
    e["HOME"] = home.path();
    e["XDG_CONFIG_HOME"] = home.path();
    e["XDG_DATA_HOME"] = home.path() + "/data";
    e["XDG_CACHE_HOME"] = home.path() + "/cache";
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  Process startGui(const std::string& url, const std::map<std::string, std::string>& extra = {},
                   const std::string& program = bin_path("gui"), const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv{program, "-url", url};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return Process::start(argv, guiEnv(extra));
  }

  // The shell's window once it is shown.
  std::optional<WindowInfo> shownWindow(Process& gui) {
    std::optional<WindowInfo> w;
    wait_until(
        [&] {
          w = findWindow(*desk, kTitle);
          return (w && w->viewable) || !gui.running();
        },
        20s);
    return w && w->viewable ? w : std::nullopt;
  }
  bool viewable(long id, bool want) {
    return wait_until(
        [&] {
          auto w = windowInfo(*desk, id);
          return w && w->viewable == want;
        },
        10s);
  }

  std::unique_ptr<Desktop> desk;
  std::unique_ptr<SniWatcher> watcher;
  std::unique_ptr<NotificationSink> sink;
  uint16_t fakePort = 0;
  std::string fakeLog;
  Process fake;
  std::vector<int> strays;
};

TEST_F(GuiTest, WindowIsSizedForTheScreenFixedAndCentred) {
  ASSERT_NO_FATAL_FAILURE(startFake());
  struct Case {
    const char* name;
    int screenW, screenH;
    std::map<std::string, std::string> env;
    int w, h;  // physical pixels
  };
  const Case cases[] = {
      {"1920x1080", 1920, 1080, {}, 390, 645},
      {"1024x600 (nine tenths of the height)", 1024, 600, {}, 327, 540},
      {"1920x1080 at scale 2", 1920, 1080, {{"GDK_SCALE", "2"}}, 588, 972},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startDesktop(c.screenW, c.screenH);
    if (IsSkipped()) return;
    Process gui = startGui(fakeURL(), c.env);
    auto w = shownWindow(gui);
    ASSERT_TRUE(w) << gui.output();
    EXPECT_EQ(w->width, c.w);
    EXPECT_EQ(w->height, c.h);
    // Fixed: the size hints pin both bounds to the size.
    EXPECT_EQ(w->minW, c.w);
    EXPECT_EQ(w->maxW, c.w);
    EXPECT_EQ(w->minH, c.h);
    EXPECT_EQ(w->maxH, c.h);
    EXPECT_NEAR(w->x, (c.screenW - c.w) / 2, 1);
    EXPECT_NEAR(w->y, (c.screenH - c.h) / 2, 1);
    // The page's storage lives in the data home and survives the restart between cases.
    std::string loaded = first ? "POST /test/page_loaded?stored=none" : "POST /test/page_loaded?stored=kept";
    EXPECT_TRUE(wait_until([&] { return fakeSaw(loaded); })) << loaded << "\n" << read_file_text(fakeLog);
    EXPECT_EQ(gui.output().find("spawning varkel-client"), std::string::npos) << gui.output();
    if (first) {
      // The page area shows the page: many colours (text on coloured blocks), not one blank fill.
      std::string png = outputDir() + "/window-fake-page.png";
      EXPECT_TRUE(wait_until([&] { return screenshot(*desk, w->id, png) > 100; }, 15s)) << png;
      first = false;
    }
    EXPECT_EQ(gui.stop(), 0) << gui.output();
  }
  EXPECT_TRUE(fs::is_directory(home.path() + "/data/Varkel/webview"));
}

TEST_F(GuiTest, StartsTheClientWhenNothingAnswersAndReapsIt) {
  ASSERT_NO_FATAL_FAILURE(configureClient());
  startDesktop();
  if (IsSkipped()) return;
  Process gui = startGui(control(""));
  ASSERT_TRUE(wait_for_port(controlPort, 20s)) << gui.output();
  EXPECT_NE(gui.output().find("client daemon not reachable on " + control("") + ", spawning varkel-client"),
            std::string::npos)
      << gui.output();

  int child = 0;
  ASSERT_TRUE(wait_until([&] {
    for (int c : childrenOf(gui.pid())) {
      if (fs::read_symlink("/proc/" + std::to_string(c) + "/exe").filename() == "varkel-client") child = c;
    }
    return child != 0;
  }));
  strays.push_back(child);
  // Started from gui's own folder, in that folder.
  auto binDir = fs::canonical(fs::path(bin_path("gui")).parent_path());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/exe"), binDir / "varkel-client");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/cwd"), binDir);
  // Nothing of gui's (its X and bus connections, its instance socket) leaked into the client.
  auto ours = channelsOf(gui.pid()), theirs = channelsOf(child);
  EXPECT_FALSE(ours.empty());
  for (const auto& c : theirs) EXPECT_EQ(ours.count(c), 0u) << c << " is shared with gui";

  auto w = shownWindow(gui);
  ASSERT_TRUE(w) << gui.output();
  std::string png = outputDir() + "/window-client-page.png";
  // The client's own page, once drawn, is more than a background: text brings hundreds of
  // colours where a plain fill or a gradient has a few dozen at most.
  EXPECT_TRUE(wait_until([&] { return screenshot(*desk, w->id, png) > 100; }, 20s)) << png;

  // When the client ends, gui reaps it (no zombie stays behind) and starts it again.
  ::kill(child, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(child)); }, 10s))
      << read_file_text("/proc/" + std::to_string(child) + "/status");
  EXPECT_TRUE(gui.running());
  int again = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        for (int c : childrenOf(gui.pid())) {
          if (c != child && fs::read_symlink("/proc/" + std::to_string(c) + "/exe").filename() == "varkel-client")
            again = c;
        }
        return again != 0;
      },
      20s))
      << gui.output();
  if (again != 0) strays.push_back(again);
  EXPECT_TRUE(wait_until([&] { return status().contains("connected"); }, 20s)) << gui.output();
}

TEST_F(GuiTest, TrayMenuFollowsTheStatusAndItsItemsAct) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  ASSERT_NO_FATAL_FAILURE(startBridge({}));
  ASSERT_NO_FATAL_FAILURE(startClient());
  startDesktop();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startWatcher());
  Process gui = startGui(control(""));
  auto w = shownWindow(gui);
  ASSERT_TRUE(w) << gui.output();
  EXPECT_EQ(gui.output().find("spawning varkel-client"), std::string::npos) << gui.output();
  ASSERT_TRUE(watcher->waitForItem(15s)) << gui.output();
  EXPECT_EQ(watcher->itemProperty("Title"), kTitle);
  EXPECT_TRUE(wait_until([&] { return labels(watcher->layout()) == kMenu; }))
      << ::testing::PrintToString(labels(watcher->layout()));

  // A connect made through the API turns the item into "断开连接" within a poll or two.
  post("/v1/select_node", R"({"id":""})");
  ASSERT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << client.output();
  EXPECT_TRUE(wait_until([&] { return watcher->entry("断开连接").has_value(); }, 10s))
      << ::testing::PrintToString(labels(watcher->layout()));

  // Closing hides the window; the process stays; "显示" brings it back.
  ASSERT_TRUE(requestClose(*desk, w->id));
  EXPECT_TRUE(viewable(w->id, false));
  EXPECT_TRUE(gui.running());
  ASSERT_TRUE(watcher->click("显示"));
  EXPECT_TRUE(viewable(w->id, true));

  // "切换账号" shows the window and disconnects before signing out.
  ASSERT_TRUE(requestClose(*desk, w->id));
  EXPECT_TRUE(viewable(w->id, false));
  ASSERT_TRUE(watcher->click("切换账号"));
  EXPECT_TRUE(viewable(w->id, true));
  EXPECT_TRUE(wait_until([&] { return status()["connected"]["connected"] == false; }, 15s)) << status().dump();
  EXPECT_TRUE(wait_until([&] { return watcher->entry("快速连接").has_value(); }, 10s));

  // "退出" ends both programs.
  ASSERT_TRUE(watcher->click("退出"));
  EXPECT_EQ(gui.wait(10s), 0) << gui.output();
  EXPECT_NE(client.wait(15s), -1) << client.output();
}

// The real page signed in to the lab account backend, with a node (a v2ray VMess server on
// loopback) chosen: the tray's connect item connects through the page's own flow, the item
// follows, the page shows the connected ring, and "退出" ends gui and the client.
TEST_F(GuiTest, QuickConnectThroughTheRealPageAndQuit) {
  if (!v2ray_available()) GTEST_SKIP() << "v2ray is not installed";
  const std::string uuid = "5d2e8f14-7a3b-4c6d-9e0f-1a2b3c4d5e6f";
  const std::string email = "tray@lab.example", password = "tray-pass-1";
  uint16_t nodePort = free_port();
  V2RayUser u;
  u.id = uuid;
  auto v2ray = V2Ray::start(v2ray_loopback_node_config(nodePort, {u}, {}), {nodePort});

  uint16_t acctPort = free_port();
  Process lab = Process::start({bin_path("varkel-lab"), "account", "--listen", local(acctPort), "--db",
                                home.file("account.db"), "--kdf-iterations", "1000"});
  ASSERT_TRUE(wait_for_port(acctPort)) << lab.output();
  json node = {{"id", 11},     {"name", "node 11"}, {"server", "127.0.0.1"}, {"server_port", nodePort},
               {"uuid", uuid}, {"weight", 1}};
  json seed = {
      {"accounts", json::array({json{{"email", email}, {"password", password}, {"time_days", 30}}})},
      {"countries", json::array({json{{"id", 1},
                                      {"name", "日本"},
                                      {"name_en", "Japan"},
                                      {"code", "JP"},
                                      {"weight", 1},
                                      {"nodes", json::array({node})}}})},
  };
  std::string seeded = curl({"-s", "-X", "POST", "-H", "Content-Type: application/json", "-d", seed.dump(),
                             "http://" + local(acctPort) + "/lab/seed"});
  ASSERT_EQ(parseJSON(seeded).value_or(json())["code"], 200) << seeded << lab.output();

  ASSERT_NO_FATAL_FAILURE(
      configureClient("127.0.0.1", [&](ordered_json& j) { j["api_url"] = "http://" + local(acctPort) + "/api/"; }));
  ASSERT_NO_FATAL_FAILURE(launchClient());
  json login = post("/v1/acct/login", json{{"email", email}, {"password", password}}.dump());
  ASSERT_EQ(login["ok"], true) << login.dump() << client.output() << lab.output();
  json nodes = get("/v1/acct/nodes");
  ASSERT_EQ(nodes["ok"], true) << nodes.dump() << client.output();
  ASSERT_EQ(post("/v1/select_node", R"({"id":"api-11"})"), json::parse(R"({"ok":true,"selected":"api-11"})"))
      << client.output();

  // gui talks to the client through a relay that records what the page asked for.
  uint16_t relayPort = free_port();
  std::string relayLog = home.file("relayed.log");
  Process relay =
      Process::start({"/usr/bin/python3", VARKEL_GUI_RELAY, std::to_string(relayPort), local(controlPort), relayLog});
  ASSERT_TRUE(wait_for_port(relayPort)) << relay.output();
  auto relayed = [&](const std::string& prefix) {
    std::istringstream in(read_file_text(relayLog));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };

  startDesktop();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startWatcher());
  Process gui = startGui("http://" + local(relayPort));
  auto w = shownWindow(gui);
  ASSERT_TRUE(w) << gui.output();
  ASSERT_TRUE(watcher->waitForItem(15s)) << gui.output();
  // The page has taken in its user and their nodes when it asks whether an update is out: it
  // does so a moment after that load has finished.
  ASSERT_TRUE(wait_until([&] { return relayed("GET /v1/update/check"); }, 30s)) << read_file_text(relayLog);
  EXPECT_TRUE(relayed("GET /v1/acct/nodes")) << read_file_text(relayLog);
  ASSERT_TRUE(wait_until([&] { return watcher->entry("快速连接").has_value(); }, 10s));

  ASSERT_TRUE(watcher->click("快速连接"));
  EXPECT_TRUE(wait_until([&] { return status()["connected"]["connected"] == true; }, 30s))
      << status().dump() << client.output();
  EXPECT_TRUE(relayed("POST /v1/connect")) << "the page did not connect: " << read_file_text(relayLog);
  EXPECT_EQ(status()["connected"]["bridge"], "node 11") << status().dump();
  EXPECT_TRUE(wait_until([&] { return watcher->entry("断开连接").has_value(); }, 10s))
      << ::testing::PrintToString(labels(watcher->layout()));

  // The page's ring turns once its own status poll has come back: a screenshot after that, for a
  // person to look at.
  std::this_thread::sleep_for(1500ms);
  std::string png = outputDir() + "/window-real-page-connected.png";
  EXPECT_GT(screenshot(*desk, w->id, png), 100) << png;

  ASSERT_TRUE(watcher->click("断开连接"));
  EXPECT_TRUE(wait_until([&] { return status()["connected"]["connected"] == false; }, 15s)) << status().dump();
  EXPECT_TRUE(relayed("POST /v1/disconnect")) << read_file_text(relayLog);
  EXPECT_TRUE(wait_until([&] { return watcher->entry("快速连接").has_value(); }, 10s))
      << ::testing::PrintToString(labels(watcher->layout()));

  ASSERT_TRUE(watcher->click("退出"));
  EXPECT_EQ(gui.wait(10s), 0) << gui.output();
  EXPECT_EQ(client.wait(15s), 0) << client.output();
}

// A recording xdg-open first on PATH: returns the PATH to use and where the URLs land.
std::map<std::string, std::string> recordingBrowser(const TempDir& home, std::string* opened) {
  fs::create_directories(home.path() + "/rec");
  *opened = home.file("opened.txt");
  std::string xdgOpen = home.path() + "/rec/xdg-open";
  std::ofstream(xdgOpen) << "#!/bin/sh\necho \"$@\" >> '" << *opened << "'\n";
  fs::permissions(xdgOpen, fs::perms::owner_all);
  return {{"PATH", home.path() + "/rec:" + std::getenv("PATH")}};
}

TEST_F(GuiTest, PageHooksLinksLoadRetriesSecondStartAndAQuitThatHangs) {
  // The page is refused twice; once shown it has links to another web site and to a file.
  const std::string outside = "http://127.0.0.2:8080/outside";
  ASSERT_NO_FATAL_FAILURE(
      startFake({"--hang-quit", "--fail-page", "2", "--leave", outside, "--leave", "file:///etc/hostname"}));
  startDesktop();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startWatcher());
  std::string opened;
  Process gui = startGui(fakeURL(), recordingBrowser(home, &opened));
  auto w = shownWindow(gui);
  ASSERT_TRUE(w) << gui.output();
  ASSERT_TRUE(watcher->waitForItem(15s)) << gui.output();
  ASSERT_TRUE(wait_until([&] { return fakeSaw("POST /test/page_loaded"); }, 15s)) << gui.output();
  EXPECT_NE(gui.output().find("retrying in 1s"), std::string::npos) << gui.output();
  EXPECT_NE(gui.output().find("retrying in 2s"), std::string::npos) << gui.output();
  // A click on the file link (top) goes nowhere, one on the web link (below it) to the browser,
  // and the view stays on the page.
  for (int y : {40, 120}) {
    runTool({"/usr/bin/xdotool", "mousemove", std::to_string(w->x + 100), std::to_string(w->y + y), "click", "1"},
            desk->env());
  }
  EXPECT_TRUE(wait_until([&] { return read_file_text(opened) == outside + "\n"; })) << read_file_text(opened);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(read_file_text(opened), outside + "\n");
  ASSERT_TRUE(watcher->click("快速连接"));
  EXPECT_TRUE(wait_until([&] { return fakeSaw("POST /v1/connect"); })) << "the page is gone";
  ASSERT_TRUE(wait_until([&] { return watcher->entry("断开连接").has_value(); }, 10s));

  // A second start tells the first to show its window and ends with status 0.
  ASSERT_TRUE(requestClose(*desk, w->id));
  ASSERT_TRUE(viewable(w->id, false));
  Process second = startGui(fakeURL());
  EXPECT_EQ(second.wait(15s), 0) << second.output();
  EXPECT_NE(second.output().find("another Varkel GUI is already running; bringing it to front"), std::string::npos)
      << second.output();
  EXPECT_TRUE(viewable(w->id, true));

  // The connect item runs the page's trayPower, which toggles and calls the host's trayShow.
  ASSERT_TRUE(requestClose(*desk, w->id));
  ASSERT_TRUE(viewable(w->id, false));
  ASSERT_TRUE(watcher->click("断开连接"));
  EXPECT_TRUE(viewable(w->id, true));
  EXPECT_TRUE(wait_until([&] { return watcher->entry("快速连接").has_value(); }, 10s));

  // "退出" ends gui although /v1/quit never answers.
  ASSERT_TRUE(watcher->click("退出"));
  EXPECT_EQ(gui.wait(15s), 0) << gui.output();
  EXPECT_TRUE(fakeSaw("POST /v1/quit"));
}

TEST_F(GuiTest, WithoutTheEngineModuleTheBrowserOpensThePageAndTheTrayStays) {
  ASSERT_NO_FATAL_FAILURE(startFake());
  startDesktop();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startWatcher());
  // gui alone in a folder: no engine module beside it or under ../lib.
  fs::create_directories(home.path() + "/alone/bin");
  std::string program = home.path() + "/alone/bin/gui";
  fs::copy_file(bin_path("gui"), program);
  std::string opened;
  auto extra = recordingBrowser(home, &opened);

  Process gui = startGui(fakeURL(), extra, program);
  EXPECT_TRUE(wait_until([&] { return read_file_text(opened) == fakeURL() + "\n"; })) << gui.output();
  EXPECT_NE(gui.output().find("web view not available (web engine: module not found); opening in default browser "
                              "instead"),
            std::string::npos)
      << gui.output();
  EXPECT_TRUE(gui.running());
  auto w = findWindow(*desk, kTitle);
  EXPECT_FALSE(w && w->viewable);

  // A second start in that state opens the browser again.
  Process second = startGui(fakeURL(), extra, program);
  EXPECT_EQ(second.wait(15s), 0) << second.output();
  EXPECT_TRUE(wait_until([&] { return read_file_text(opened) == fakeURL() + "\n" + fakeURL() + "\n"; }))
      << read_file_text(opened);

  // The tray stays: a click on the icon and "显示" open the page again; "退出" ends gui.
  ASSERT_TRUE(watcher->waitForItem(15s)) << gui.output();
  EXPECT_EQ(labels(watcher->openMenu()), kMenu);
  ASSERT_TRUE(watcher->activate());
  auto openedTimes = [&](int n) {
    std::string want;
    for (int i = 0; i < n; i++) want += fakeURL() + "\n";
    return wait_until([&] { return read_file_text(opened) == want; });
  };
  EXPECT_TRUE(openedTimes(3)) << read_file_text(opened);
  ASSERT_TRUE(watcher->click("显示"));
  EXPECT_TRUE(openedTimes(4)) << read_file_text(opened);
  // Without a page the connect item asks the client itself.
  ASSERT_TRUE(watcher->click("快速连接"));
  EXPECT_TRUE(wait_until([&] { return fakeSaw("POST /v1/connect"); })) << read_file_text(fakeLog);
  EXPECT_TRUE(iconBecomes("varkel-connected")) << iconName();
  ASSERT_TRUE(watcher->click("退出"));
  EXPECT_EQ(gui.wait(10s), 0) << gui.output();
  EXPECT_TRUE(fakeSaw("POST /v1/quit"));
}

// Started hidden with no panel to show the tray icon, the window goes to the task bar minimised
// rather than staying out of reach.
TEST_F(GuiTest, AHiddenStartWithoutATrayShowsTheWindowMinimised) {
  ASSERT_NO_FATAL_FAILURE(startFake());
  startDesktop();
  if (IsSkipped()) return;
  Process gui = startGui(fakeURL(), {}, bin_path("gui"), {"-hidden"});
  ASSERT_TRUE(wait_until([&] { return fakeSaw("POST /test/page_loaded"); }, 15s)) << gui.output();
  auto early = findWindow(*desk, kTitle);
  EXPECT_FALSE(early && early->viewable);
  std::optional<WindowInfo> w;
  ASSERT_TRUE(wait_until(
      [&] {
        w = findWindow(*desk, kTitle);
        return w.has_value() && w->viewable;
      },
      20s))
      << gui.output();
  EXPECT_NE(gui.output().find("tray: no panel shows the icon; showing the window minimised"), std::string::npos)
      << gui.output();
  // No window manager runs here to honour it, so the request itself is what shows: the window
  // asks to start iconic.
  std::string hints = runTool({"/usr/bin/xprop", "-id", std::to_string(w->id), "WM_HINTS"}, desk->env());
  EXPECT_NE(hints.find("Iconic"), std::string::npos) << hints;
  EXPECT_EQ(gui.stop(), 0) << gui.output();
}

// Pointed at a Wayland compositor that is not there, gui says so (not that the engine is missing),
// opens the browser and keeps its tray.
TEST_F(GuiTest, WithoutACompositorTheLogSaysSoAndTheTrayStays) {
  ASSERT_NO_FATAL_FAILURE(startFake());
  startDesktop();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startWatcher());
  std::string opened;
  auto extra = recordingBrowser(home, &opened);
  extra["GDK_BACKEND"] = "wayland";
  extra["WAYLAND_DISPLAY"] = "varkel-no-compositor";
  extra["XDG_RUNTIME_DIR"] = home.path();
  Process gui = startGui(fakeURL(), extra);
  EXPECT_TRUE(wait_until([&] { return read_file_text(opened) == fakeURL() + "\n"; })) << gui.output();
  EXPECT_NE(gui.output().find("web view not available (cannot open a display (GDK_BACKEND=wayland, "
                              "WAYLAND_DISPLAY=varkel-no-compositor, DISPLAY="),
            std::string::npos)
      << gui.output();
  EXPECT_NE(gui.output().find("no Wayland compositor answers); opening in default browser instead"), std::string::npos)
      << gui.output();
  EXPECT_EQ(gui.output().find("WebView2"), std::string::npos) << gui.output();
  ASSERT_TRUE(watcher->waitForItem(15s)) << gui.output();
  EXPECT_EQ(labels(watcher->openMenu()), kMenu);
  ASSERT_TRUE(watcher->click("退出"));
  EXPECT_EQ(gui.wait(10s), 0) << gui.output();
}

// The icon and tooltip follow the client whoever changed it, the connect item's label is read as
// the menu opens, a click on the icon brings the window up (also after a hidden start), and only
// what the user did not just ask for is told as a notification.
TEST_F(GuiTest, TrayFollowsTheClientAndOnlyUnaskedChangesAreNotified) {
  ASSERT_NO_FATAL_FAILURE(startFake());
  startDesktop();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startWatcher());
  ASSERT_NO_FATAL_FAILURE(startSink());
  Process gui = startGui(fakeURL(), {}, bin_path("gui"), {"-hidden"});
  ASSERT_TRUE(watcher->waitForItem(15s)) << gui.output();
  ASSERT_TRUE(wait_until([&] { return fakeSaw("POST /test/page_loaded"); }, 15s)) << gui.output();
  // Hidden start: the page loads, no window is shown.
  auto hidden = findWindow(*desk, kTitle);
  EXPECT_FALSE(hidden && hidden->viewable);
  ASSERT_TRUE(watcher->activate());
  auto w = shownWindow(gui);
  ASSERT_TRUE(w) << gui.output();

  const std::string out = outputDir();
  EXPECT_TRUE(iconBecomes("varkel-disconnected")) << iconName();
  auto tip = watcher->toolTip();
  EXPECT_EQ(tip.title, kTitle);
  EXPECT_EQ(tip.text, "未连接");
  EXPECT_EQ(watcher->itemProperty("Title"), kTitle);
  EXPECT_TRUE(watcher->saveIcon(out + "/tray-disconnected.png", 128));

  // The client connects unasked: the label is right the moment the menu opens, the icon follows
  // within a poll, and nothing is announced.
  ASSERT_NO_FATAL_FAILURE(fakeSet({{"connected", true}}));
  EXPECT_EQ(labels(watcher->openMenu()), (std::vector<std::string>{"显示", "", "断开连接", "切换账号", "", "退出"}));
  EXPECT_TRUE(iconBecomes("varkel-connected")) << iconName();
  EXPECT_EQ(watcher->toolTip().text, "已连接");
  EXPECT_TRUE(watcher->saveIcon(out + "/tray-connected.png", 128));

  // It drops unasked: told once.
  ASSERT_NO_FATAL_FAILURE(fakeSet({{"connected", false}}));
  EXPECT_EQ(labels(watcher->openMenu()), kMenu);
  EXPECT_TRUE(iconBecomes("varkel-disconnected")) << iconName();
  EXPECT_TRUE(wait_until([&] { return noticeSummaries() == std::vector<std::string>{"连接已断开"}; }))
      << ::testing::PrintToString(noticeSummaries()) << gui.output();
  auto notes = sink->received();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].app, kTitle);

  // The user connects from the tray: "connecting" while the connect runs, then connected; the
  // user's disconnect after it is not announced.
  ASSERT_NO_FATAL_FAILURE(fakeSet({{"connect_delay", 3}}));
  ASSERT_TRUE(watcher->click("快速连接"));
  EXPECT_TRUE(iconBecomes("varkel-connecting")) << iconName();
  EXPECT_EQ(watcher->toolTip().text, "正在连接…");
  EXPECT_TRUE(watcher->saveIcon(out + "/tray-connecting.png", 128));
  EXPECT_TRUE(iconBecomes("varkel-connected")) << iconName();
  ASSERT_NO_FATAL_FAILURE(fakeSet({{"connect_delay", 0}}));
  EXPECT_EQ(labels(watcher->openMenu())[2], "断开连接");
  ASSERT_TRUE(watcher->click("断开连接"));
  EXPECT_TRUE(iconBecomes("varkel-disconnected")) << iconName();
  std::this_thread::sleep_for(3s);  // a poll or two
  EXPECT_EQ(noticeSummaries(), std::vector<std::string>{"连接已断开"});

  // A sign-in elsewhere ends the session: told once, with the client's message, and not as a drop.
  const std::string kicked = "账号已在其他设备登录，本机已断开连接并退出登录";
  ASSERT_NO_FATAL_FAILURE(fakeSet({{"connected", true}}));
  EXPECT_TRUE(iconBecomes("varkel-connected")) << iconName();
  ASSERT_NO_FATAL_FAILURE(fakeSet({{"connected", false}, {"kicked", kicked}}));
  EXPECT_TRUE(wait_until([&] { return sink->received().size() == 2; })) << ::testing::PrintToString(noticeSummaries());
  std::this_thread::sleep_for(3s);
  notes = sink->received();
  ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(noticeSummaries());
  EXPECT_EQ(notes[1].summary, "账号已在其他设备登录");
  EXPECT_EQ(notes[1].body, kicked);

  // A connect the page started fails: told only when its answer lands with the window away (the
  // user clicked and put the window away before the answer came).
  const std::string refusal = "连接失败：节点无响应";
  ASSERT_NO_FATAL_FAILURE(fakeSet({{"kicked", ""}, {"connect_error", refusal}, {"connect_delay", 2}}));
  int connects = fakeCount("POST /v1/connect");
  ASSERT_NO_FATAL_FAILURE(fakeSet({{"pending", "connect"}}));
  ASSERT_TRUE(wait_until([&] { return fakeCount("POST /v1/connect") == connects + 1; }));
  ASSERT_TRUE(requestClose(*desk, w->id));
  ASSERT_TRUE(viewable(w->id, false));
  EXPECT_TRUE(wait_until([&] { return sink->received().size() == 3; })) << ::testing::PrintToString(noticeSummaries());
  notes = sink->received();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2].summary, "连接失败");
  EXPECT_EQ(notes[2].body, refusal);
  ASSERT_NO_FATAL_FAILURE(fakeSet({{"connect_delay", 0}}));
  // With the window shown the page's own message is enough.
  ASSERT_TRUE(watcher->activate());
  ASSERT_TRUE(viewable(w->id, true));
  ASSERT_NO_FATAL_FAILURE(fakeSet({{"pending", "connect"}}));
  EXPECT_TRUE(wait_until([&] { return fakeCount("POST /v1/connect") == connects + 2; }));
  // From the tray with the window away: the page brings the window up with its message.
  ASSERT_TRUE(requestClose(*desk, w->id));
  ASSERT_TRUE(viewable(w->id, false));
  ASSERT_TRUE(watcher->click("快速连接"));
  EXPECT_TRUE(wait_until([&] { return fakeCount("POST /v1/connect") == connects + 3; }));
  EXPECT_TRUE(viewable(w->id, true));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(sink->received().size(), 3u) << ::testing::PrintToString(noticeSummaries());

  ASSERT_TRUE(watcher->click("退出"));
  EXPECT_EQ(gui.wait(10s), 0) << gui.output();
}

// A client that dies under gui is started again as at start-up, and the page is reloaded once it
// answers. The client here is the stand-in, started by gui from its own folder.
TEST_F(GuiTest, AClientThatDiesIsStartedAgainAndThePageReloads) {
  startDesktop();
  if (IsSkipped()) return;
  std::string bin = appFolder();
  fakePort = free_port();
  fakeLog = home.file("requests.log");
  std::ofstream(bin + "/varkel-client") << "#!/bin/sh\nexec /usr/bin/python3 '" << VARKEL_GUI_FAKE_CONTROL << "' "
                                        << fakePort << " '" << fakeLog << "'\n";
  fs::permissions(bin + "/varkel-client", fs::perms::owner_all);
  Process gui = startGui(fakeURL(), {}, bin + "/gui");
  auto w = shownWindow(gui);
  ASSERT_TRUE(w) << gui.output();
  EXPECT_NE(gui.output().find("spawning varkel-client"), std::string::npos) << gui.output();
  ASSERT_TRUE(wait_until([&] { return fakeSaw("POST /test/page_loaded"); }, 15s)) << gui.output();
  auto client = [&] {
    for (int c : childrenOf(gui.pid())) {
      if (fs::read_symlink("/proc/" + std::to_string(c) + "/cwd") == fs::path(bin)) return c;
    }
    return 0;
  };
  int first = client();
  ASSERT_NE(first, 0);
  strays.push_back(first);
  EXPECT_FALSE(fakeSaw("GET /?t="));

  ::kill(first, SIGKILL);
  int second = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        second = client();
        return second != 0 && second != first;
      },
      20s))
      << gui.output();
  strays.push_back(second);
  // The page comes back with the cache-buster of a reload.
  EXPECT_TRUE(wait_until([&] { return fakeSaw("GET /?t="); }, 20s)) << gui.output();
  EXPECT_NE(gui.output().find("client answers again on " + fakeURL() + "; reloading the page"), std::string::npos)
      << gui.output();
  std::string png = outputDir() + "/window-after-client-restart.png";
  EXPECT_TRUE(wait_until([&] { return screenshot(*desk, w->id, png) > 100; }, 15s)) << png;
  EXPECT_TRUE(gui.running());
}

// The elevated restart: the client answers /v1/elevate and ends, and its elevated copy takes the
// port a few seconds later. gui waits for that copy instead of starting a second client that
// would compete with it for the port.
TEST_F(GuiTest, AnElevatedRestartIsAwaitedNotRaced) {
  startDesktop();
  if (IsSkipped()) return;
  std::string bin = appFolder();
  fakePort = free_port();
  fakeLog = home.file("requests.log");
  std::ofstream(bin + "/varkel-client") << "#!/bin/sh\nexec /usr/bin/python3 '" << VARKEL_GUI_FAKE_CONTROL << "' "
                                        << fakePort << " '" << fakeLog << "'\n";
  fs::permissions(bin + "/varkel-client", fs::perms::owner_all);
  Process gui = startGui(fakeURL(), {}, bin + "/gui");
  auto w = shownWindow(gui);
  ASSERT_TRUE(w) << gui.output();
  ASSERT_TRUE(wait_until([&] { return fakeSaw("POST /test/page_loaded"); }, 15s)) << gui.output();
  for (int c : childrenOf(gui.pid())) strays.push_back(c);
  auto spawns = [&] {
    size_t n = 0;
    const std::string line = "spawning varkel-client";
    for (auto i = gui.output().find(line); i != std::string::npos; i = gui.output().find(line, i + 1)) n++;
    return n;
  };
  ASSERT_EQ(spawns(), 1u) << gui.output();

  ASSERT_NO_FATAL_FAILURE(fakeSet({{"pending", "elevate"}}));
  ASSERT_TRUE(wait_until([&] { return fakeSaw("POST /v1/elevate"); })) << gui.output();
  auto answers = [&] {
    int st = 0;
    curl({"-s", "-o", "/dev/null", "--max-time", "1", fakeURL() + "/v1/status"}, &st);
    return st == 0;
  };
  ASSERT_TRUE(wait_until([&] { return !answers(); }, 10s));
  // The elevated copy binds the port after a while.
  std::this_thread::sleep_for(6s);
  Process elevated = Process::start({"/usr/bin/python3", VARKEL_GUI_FAKE_CONTROL, std::to_string(fakePort), fakeLog});
  ASSERT_TRUE(wait_for_port(fakePort)) << elevated.output();
  EXPECT_TRUE(wait_until([&] { return fakeSaw("GET /?t="); }, 15s)) << gui.output();
  EXPECT_EQ(spawns(), 1u) << gui.output();
}

// How many pixels of the picture are close to colour (the error page's red heading).
int pixelsOf(const std::string& png, const std::string& colour) {
  int st = 0;
  std::string n = runTool({"/usr/bin/convert", png, "-alpha", "off", "-fuzz", "12%", "-fill", "black", "+opaque",
                           colour, "-fill", "white", "-opaque", colour, "-format", "%[fx:round(mean*w*h)]", "info:"},
                          {}, &st);
  return st == 0 ? std::atoi(n.c_str()) : -1;
}

// When the client cannot start, the window shows a page of ours that says why and what to do,
// in place of the engine's bare error.
TEST_F(GuiTest, AClientThatCannotStartGetsAReadableErrorPage) {
  startDesktop();
  if (IsSkipped()) return;
  struct Case {
    const char* name;
    bool portTaken;
    std::string logLine;
  };
  const Case cases[] = {
      {"client-missing", false, "spawn client failed: varkel-client not found (searched ["},
      {"port-taken", true, " is held by another program (it accepts connections but does not answer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = free_port();
    std::string url = "http://" + local(port);
    Process holder;
    std::string program = bin_path("gui");  // varkel-client is beside it
    if (c.portTaken) {
      // Another program on the control port: it takes each connection and closes it unanswered.
      holder = Process::start(
          {"/usr/bin/python3", "-c",
           "import socket,sys\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
           "s.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen(8)\n"
           "while True:\n c,_=s.accept()\n c.close()\n",
           std::to_string(port)});
      ASSERT_TRUE(wait_for_port(port)) << holder.output();
    } else {
      program = appFolder() + "/gui";
    }
    Process gui = startGui(url, {}, program);
    auto w = shownWindow(gui);
    ASSERT_TRUE(w) << gui.output();
    EXPECT_NE(gui.output().find(c.logLine), std::string::npos) << gui.output();
    for (int child : childrenOf(gui.pid())) {
      EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(child) + "/exe").filename(), "varkel-client");
    }
    std::string png = outputDir() + "/error-page-" + c.name + ".png";
    // The page's red heading is there once it is drawn (the engine's own page has none).
    EXPECT_TRUE(wait_until([&] { return screenshot(*desk, w->id, png) > 0 && pixelsOf(png, "#c0392b") > 80; }, 20s))
        << png << " " << pixelsOf(png, "#c0392b");
    EXPECT_EQ(gui.stop(), 0) << gui.output();
  }
}

}  // namespace
}  // namespace varkel::testing
