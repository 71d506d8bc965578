// varkel-client keeping its settings file, run as root (an elevated run) and as an unprivileged
// user: owner and mode survive, links are written through, a file it cannot read is left alone,
// a folder it cannot write to still gets the file written, a failed save is logged and never
// answered as stored, and unfinished writes of an earlier run are removed at start.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "lib/base/json.h"
#include "tests/core/control_http.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct Stat {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

Stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return Stat{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

void own(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the client as root and as nobody, and sets owners";
    if (::getpwuid(kNobody) == nullptr) GTEST_SKIP() << "no user nobody on this machine";
    // The unprivileged run must be able to reach its folder.
    own(home.path(), 0, 0, 0755);
    dir = home.path() + "/cfg";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    path = dir + "/varkel-client.json";
    controlPort = free_port();
    control = "127.0.0.1:" + std::to_string(controlPort);
  }

  // A file with an account and every listener on a free loopback port; the broker is a closed port.
  std::string fileText() const {
    ordered_json j;
    j["broker_url"] = "http://127.0.0.1:9";
    j["uid"] = 7;
    j["secret"] = "s3cret";
    j["socks_addr"] = "127.0.0.1:" + std::to_string(free_port());
    j["http_addr"] = "127.0.0.1:" + std::to_string(free_port());
    j["control_addr"] = control;
    j["mode"] = "socks";
    j["selected_node"] = "kept-node";
    return j.dump(2);
  }

  // Starts the client on path (as nobody when asked), lets `during` talk to it, quits it and
  // returns what it logged.
  std::string run(bool asNobody, const std::function<void()>& during = {}) {
    std::vector<std::string> argv;
    if (asNobody) argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    argv.push_back(bin_path("varkel-client"));
    argv.push_back("-c");
    argv.push_back(path);
    const std::string dead = "http://127.0.0.1:9";
    Process client = Process::start(argv, {{"XDG_CONFIG_HOME", home.path()},
                                           {"HOME", home.path()},
                                           {"VARKEL_DEFAULT_API_URL", dead + "/api"},
                                           {"VARKEL_DEFAULT_CONFIG_URL", dead + "/api/config"},
                                           {"VARKEL_RULES_DOMAIN_URLS", dead + "/direct-list.txt"},
                                           {"VARKEL_RULES_IP_URLS", dead + "/cn.txt"},
                                           {"VARKEL_LAMBDA_ENDPOINT", dead},
                                           {"VARKEL_IP_ECHO_HOST", "127.0.0.1"}});
    EXPECT_TRUE(wait_for_port(controlPort, 20s)) << client.output();
    if (during) during();
    auto quit = roundTrip(controlPort, rawRequest("POST", "/v1/quit", control));
    EXPECT_TRUE(quit.has_value()) << client.output();
    EXPECT_EQ(client.wait(10s), 0) << client.output();
    return client.output();
  }

  // POST /v1/set_mode: a change that the client saves.
  std::optional<RawResponse> setMode() const {
    return roundTrip(controlPort, rawRequest("POST", "/v1/set_mode", control, {}, R"({"allow_lan":false})"));
  }

  json onDisk() const { return json::parse(read_file_text(path)); }

  TempDir home;
  std::string dir, path, control;
  uint16_t controlPort = 0;
};

}  // namespace

// After an elevated run the user's file is still the user's, with its mode: the next
// unprivileged start reads it and keeps the account.
TEST_F(SettingsFile, ElevatedRunKeepsOwnerAndMode) {
  writeText(path, fileText());
  own(dir, kNobody, kNogroup, 0700);
  own(path, kNobody, kNogroup, 0640);
  std::string out = run(false, [&] {
    auto r = setMode();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
  });
  Stat st = statOf(path);
  EXPECT_EQ(st.uid, kNobody) << out;
  EXPECT_EQ(st.gid, kNogroup);
  EXPECT_EQ(st.mode, 0640u);
  EXPECT_EQ(onDisk()["block_lan"], true) << "the elevated run's change was not written";

  out = run(true);
  EXPECT_EQ(out.find("cannot be read"), std::string::npos) << out;
  json j = onDisk();
  EXPECT_EQ(j["uid"], 7) << out;
  EXPECT_EQ(j["secret"], "s3cret");
  EXPECT_EQ(j["selected_node"], "kept-node");
  EXPECT_EQ(statOf(path).uid, kNobody);
}

// A file that exists but cannot be read is never replaced: the run works on defaults and says
// why, and the file keeps its bytes and owner. (On defaults the client serves the default control
// address, which may be taken here, so the test watches the log and the file, not the API.)
TEST_F(SettingsFile, UnreadableFileIsLeftAlone) {
  const std::string text = fileText();
  writeText(path, text);
  own(path, 0, 0, 0600);
  Process client = Process::start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   bin_path("varkel-client"), "-c", path},
                                  {{"XDG_CONFIG_HOME", home.path()},
                                   {"VARKEL_DEFAULT_API_URL", "http://127.0.0.1:9/api"},
                                   {"VARKEL_RULES_DOMAIN_URLS", "http://127.0.0.1:9/d"},
                                   {"VARKEL_RULES_IP_URLS", "http://127.0.0.1:9/i"}});
  const std::string line = "config file " + path + " cannot be read (open " + path +
                           ": permission denied); running on defaults and leaving the file as it is";
  EXPECT_TRUE(wait_until([&] { return client.output().find(line) != std::string::npos; }, 20s)) << client.output();
  // The registration attempt on defaults is logged after the point where a readable file's
  // start-up save would have happened.
  EXPECT_TRUE(wait_until([&] { return client.output().find("auto-register") != std::string::npos; }, 20s))
      << client.output();
  EXPECT_EQ(client.output().find("save config"), std::string::npos) << client.output();
  EXPECT_EQ(read_file_text(path), text);
  EXPECT_EQ(statOf(path).uid, 0u);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"varkel-client.json"});
}

// A linked settings file: the link's target gets every write, the link stays a link.
TEST_F(SettingsFile, LinksAreWrittenThrough) {
  for (bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    fs::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0755), 0);
    const std::string target = dir + "/real/settings.json";
    writeText(target, fileText());
    // Two links, the second relative to its own folder.
    fs::create_symlink("real/settings.json", dir + "/middle.json");
    fs::create_symlink(dir + "/middle.json", path);
    if (asNobody) {
      own(dir + "/real", kNobody, kNogroup, 0755);
      own(target, kNobody, kNogroup, 0600);
    }
    std::string out = run(asNobody, [&] {
      auto r = setMode();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200) << r->body;
    });
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_TRUE(fs::is_symlink(dir + "/middle.json"));
    json j = json::parse(read_file_text(target));
    EXPECT_EQ(j["block_lan"], true) << out;
    EXPECT_EQ(j["uid"], 7);
    EXPECT_EQ(j["device_id"].get<std::string>().size(), 35u);
    EXPECT_EQ(namesIn(dir + "/real"), std::vector<std::string>{"settings.json"});
  }
}

// In a folder the user may not write to, no temporary file can be made: the file itself is
// written, so the device id is stored and the next start keeps it.
TEST_F(SettingsFile, ReadOnlyFolderIsWrittenInPlace) {
  writeText(path, fileText());
  own(dir, 0, 0, 0755);
  own(path, kNobody, kNogroup, 0600);
  std::string out = run(true, [&] {
    auto r = setMode();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
  });
  json j = onDisk();
  std::string device = j["device_id"];
  EXPECT_EQ(device.size(), 35u) << out;
  EXPECT_EQ(j["block_lan"], true);
  EXPECT_EQ(out.find("save config"), std::string::npos) << out;
  out = run(true);
  EXPECT_EQ(onDisk()["device_id"], device) << out;
  EXPECT_EQ(statOf(path).mode, 0600u);
}

// A save that cannot happen (the folder and the file are read-only to the user) is logged with
// its reason at start and on every change, and the change is answered as not saved.
TEST_F(SettingsFile, FailedSaveIsLoggedAndNotAnsweredAsStored) {
  const std::string text = fileText();
  writeText(path, text);
  own(dir, 0, 0, 0755);
  own(path, kNobody, kNogroup, 0400);
  std::string out = run(true, [&] {
    auto r = setMode();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "settings not saved: open " + path + ": permission denied; in place: open " + path +
                           ": permission denied\n");
  });
  const std::string line = "save config " + path + ": open " + path + ": permission denied";
  auto first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(line, first + 1), std::string::npos) << "the change's failed save was not logged: " << out;
  EXPECT_EQ(read_file_text(path), text);
}

// Temporary files of ours that a killed save left behind go at start; other files stay, and so do
// temporary files of another user.
TEST_F(SettingsFile, StaleTemporaryFilesAreRemovedAtStart) {
  for (bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    fs::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    writeText(path, fileText());
    uid_t me = asNobody ? kNobody : 0;
    gid_t myGroup = asNobody ? kNogroup : 0;
    if (asNobody) own(dir, kNobody, kNogroup, 0755);
    own(path, me, myGroup, 0600);
    for (const char* n : {".varkel-client.json.tmp-a1B2c3", ".varkel-client.json.tmp-ZZZZZZ"}) {
      writeText(dir + "/" + n, "{\"secret\":\"old copy\"}");
      own(dir + "/" + n, me, myGroup, 0600);
    }
    // Not ours by name, or (for the unprivileged run) by owner.
    writeText(dir + "/.varkel-client.json.tmp-toolong1", "x");
    writeText(dir + "/.other.json.tmp-a1B2c3", "x");
    writeText(dir + "/.varkel-client.json.tmp-rootfl", "x");
    own(dir + "/.varkel-client.json.tmp-rootfl", asNobody ? 0 : kNobody, 0, 0600);
    std::string out = run(asNobody);
    EXPECT_NE(out.find("removed 2 unfinished config write(s) beside " + path), std::string::npos) << out;
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{".other.json.tmp-a1B2c3", ".varkel-client.json.tmp-rootfl",
                                                      ".varkel-client.json.tmp-toolong1", "varkel-client.json"}));
  }
}
