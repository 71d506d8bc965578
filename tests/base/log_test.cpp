// The process log's file: bounded with one older copy, owner-only, and never through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/base/log.h"
#include "tests/support/support.h"

using namespace varkel;
using varkel::testing::read_file_text;
using varkel::testing::TempDir;

namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Standard error stays quiet while the file is under test.
struct QuietSink {
  QuietSink() {
    setLogSink([](std::string_view) {});
  }
  ~QuietSink() {
    closeLogFile();
    setLogSink(nullptr);
  }
};

}  // namespace

TEST(LogFile, RotatesIntoOneOlderCopyAndStaysBounded) {
  QuietSink quiet;
  TempDir d;
  const std::string path = d.file("client.log");
  LogFileOptions o;
  o.maxBytes = 200;
  ASSERT_FALSE(openLogFile(path, o));
  // Each line is the 20-character time prefix, the text and a line break: 20 + 30 + 1 bytes.
  for (int i = 0; i < 10; i++) logf("line {:02d} {}", i, std::string(22, 'x'));
  std::string now = read_file_text(path), old = read_file_text(path + ".1");
  EXPECT_LE(now.size(), 200u);
  EXPECT_LE(old.size(), 200u);
  // 51-byte lines, three to a file: 9 is in the file, 6 to 8 in the older copy, 0 to 5 are gone.
  EXPECT_NE(now.find("line 09 "), std::string::npos) << now;
  EXPECT_EQ(now.find("line 08 "), std::string::npos) << now;
  EXPECT_NE(old.find("line 06 "), std::string::npos) << old;
  EXPECT_NE(old.find("line 08 "), std::string::npos) << old;
  EXPECT_EQ(old.find("line 05 "), std::string::npos) << old;
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path + ".1"), 0600u);
}

TEST(LogFile, AppendsToAnExistingFileAndMakesItOwnerOnly) {
  QuietSink quiet;
  TempDir d;
  const std::string path = d.file("client.log");
  std::ofstream(path) << "earlier run\n";
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(openLogFile(path));
  logf("this run");
  EXPECT_EQ(modeOf(path), 0600u);
  std::string text = read_file_text(path);
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u) << text;
  EXPECT_NE(text.find(" this run\n"), std::string::npos) << text;
}

TEST(LogFile, RefusesALinkAndKeepsLoggingToStandardError) {
  TempDir d;
  const std::string target = d.file("elsewhere");
  std::ofstream(target) << "not ours\n";
  const std::string path = d.file("client.log");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  Error err = openLogFile(path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(path), std::string::npos) << err.text();
  std::string seen;
  setLogSink([&](std::string_view l) { seen = std::string(l); });
  logf("still logged");
  setLogSink(nullptr);
  EXPECT_NE(seen.find("still logged"), std::string::npos);
  EXPECT_EQ(read_file_text(target), "not ours\n");
}
