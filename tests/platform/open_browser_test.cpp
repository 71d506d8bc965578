// The browser launcher against a recording xdg-open placed first on PATH.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/open_browser.h"

namespace fs = std::filesystem;

namespace varkel::platform {
namespace {

struct RecordingOpener : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() / ("varkel-open-" + std::to_string(getpid()));
    fs::create_directories(dir);
    record = dir / "record.txt";
    // Writes its arguments one per line, its open descriptors and its parent, then exits.
    std::ofstream(dir / "xdg-open") << "#!/bin/sh\n"
                                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                                    << record.string()
                                    << ".tmp\"\n"
                                       "ls /proc/$$/fd | tr '\\n' ' ' >> \""
                                    << record.string()
                                    << ".tmp\"\n"
                                       "echo >> \""
                                    << record.string()
                                    << ".tmp\"\n"
                                       "id -u >> \""
                                    << record.string()
                                    << ".tmp\"\n"
                                       "grep SigIgn /proc/$$/status >> \""
                                    << record.string()
                                    << ".tmp\"\n"
                                       "mv \""
                                    << record.string() << ".tmp\" \"" << record.string() << "\"\n";
    // Readable and writable by the unprivileged user the launcher drops to when run as root.
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    // Run as root, the launcher needs the user the elevation came from: name nobody.
    if (geteuid() == 0) setenv("SUDO_UID", "65534", 1);
    const char* old = std::getenv("PATH");
    oldPath = old != nullptr ? old : "";
    setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    if (geteuid() == 0) unsetenv("SUDO_UID");
    fs::remove_all(dir);
  }
  std::string waitRecord() {
    for (int i = 0; i < 500 && !fs::exists(record); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir, record;
  std::string oldPath;
};

TEST_F(RecordingOpener, HandsTheURLAsOneArgumentWithoutShellOrDescriptors) {
  // The service ignores SIGPIPE (its relay writes with splice); the launcher must not inherit that.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  // A descriptor without close-on-exec that the launcher must not pass on.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  const std::string url = "https://example.test/a?b=1&c=$(touch /tmp/x);d";
  Error e = openBrowser(url);
  ASSERT_FALSE(e) << e.text();
  std::string got = waitRecord();
  close(leak);
  sigaction(SIGPIPE, &old, nullptr);
  std::istringstream lines(got);
  std::string arg, fds, uid, sigIgn;
  std::getline(lines, arg);
  std::getline(lines, fds);
  std::getline(lines, uid);
  std::getline(lines, sigIgn);
  EXPECT_EQ(arg, url);
  // SigIgn is a hex mask; SIGPIPE (13) is bit 12.
  ASSERT_EQ(sigIgn.rfind("SigIgn:", 0), 0u) << got;
  EXPECT_EQ(std::stoull(sigIgn.substr(7), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << sigIgn;
  // Only 0, 1, 2 and the one the listing itself opens.
  std::istringstream f(fds);
  int n = 0;
  for (std::string fd; f >> fd;) {
    n++;
    EXPECT_NE(fd, std::to_string(leak)) << fds;
  }
  EXPECT_LE(n, 4) << fds;
}

TEST_F(RecordingOpener, MissingLauncherIsAnError) {
  Error e = openBrowserWith("varkel-no-such-launcher", "https://example.test/");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("varkel-no-such-launcher"), std::string::npos) << e.text();
}

TEST_F(RecordingOpener, NoZombieLeftBehind) {
  ASSERT_FALSE(openBrowser("http://127.0.0.1/"));
  waitRecord();
  // Our direct child was reaped; the launcher belongs to init, so nothing is left to wait for.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(RecordingOpener, RefusesAsRootWithoutTheElevatingUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to see the elevated client's behaviour";
  unsetenv("SUDO_UID");
  unsetenv("PKEXEC_UID");
  Error e = openBrowser("https://example.test/");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "refusing to start a browser as root");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(record));

  // With the elevating user named, the launcher runs as that user.
  setenv("SUDO_UID", "65534", 1);
  Error ok = openBrowser("https://example.test/");
  unsetenv("SUDO_UID");
  if (ok && ok.text().find("no account") != std::string::npos) GTEST_SKIP() << "no account for uid 65534";
  ASSERT_FALSE(ok) << ok.text();
  std::string got = waitRecord();
  EXPECT_NE(got.find("\n65534\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace varkel::platform
