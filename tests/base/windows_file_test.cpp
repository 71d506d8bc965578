// The Windows forms of the atomic write, the bounded read and the rotating log: the same
// behaviours the POSIX cases check, without modes, owners or POSIX links.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/base/file_io.h"
#include "lib/base/log.h"
#include "tests/support/support.h"

namespace varkel::base::fileio {
namespace {

using testing::read_file_text;
using testing::TempDir;

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void put(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

TEST(WindowsFileIo, RenameReplacesAndLinkRefusesATakenName) {
  TempDir dir;
  std::string path = dir.file("key");
  WriteOptions opts;
  opts.temp = dir.file(".key.tmp-XXXXXX");
  opts.commit = Commit::kLinkNew;
  ASSERT_TRUE(writeFileAtomic(path, "first", opts).ok());
  EXPECT_EQ(read_file_text(path), "first");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"key"});

  WriteResult taken = writeFileAtomic(path, "second", opts);
  EXPECT_EQ(taken.failed, WriteStep::kLink);
  EXPECT_EQ(taken.err, EEXIST);
  EXPECT_EQ(read_file_text(path), "first");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"key"}) << "the temporary outlived a failed write";

  opts.commit = Commit::kRename;
  ASSERT_TRUE(writeFileAtomic(path, "third, longer than the first", opts).ok());
  EXPECT_EQ(read_file_text(path), "third, longer than the first");
  ASSERT_TRUE(writeFileAtomic(path, "", opts).ok());
  EXPECT_EQ(read_file_text(path), "");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"key"});
}

TEST(WindowsFileIo, AFailedCreateLeavesTheTargetAsItWas) {
  TempDir dir;
  std::string path = dir.file("cfg.json");
  put(path, "old");
  WriteOptions opts;
  opts.temp = dir.file("missing-folder\\cfg.json.tmp");
  WriteResult r = writeFileAtomic(path, "new", opts);
  EXPECT_EQ(r.failed, WriteStep::kCreate);
  EXPECT_EQ(r.err, ENOENT);
  EXPECT_EQ(read_file_text(path), "old");
}

TEST(WindowsFileIo, ReadWholeFileTellsAbsentAndKeepsToTheCap) {
  TempDir dir;
  std::string big(40000, 'b');  // more than one read's buffer
  big.back() = 'e';
  put(dir.file("big"), big);
  put(dir.file("empty"), "");
  ReadResult all = readWholeFile(dir.file("big"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.data, big);
  EXPECT_TRUE(readWholeFile(dir.file("empty")).ok());
  EXPECT_EQ(readWholeFile(dir.file("none")).status, ReadStatus::kAbsent);
  ReadResult capped = readWholeFile(dir.file("big"), ReadOptions{.maxBytes = 39999});
  EXPECT_EQ(capped.status, ReadStatus::kTooLarge);
  EXPECT_TRUE(capped.data.empty());
  EXPECT_TRUE(readWholeFile(dir.file("big"), ReadOptions{.maxBytes = 40000}).ok());
}

TEST(WindowsFileIo, FolderOfAPathWithEitherSeparator) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"f", "."},   {"C:\\f", "C:\\"},         {"C:\\a\\b\\f", "C:\\a\\b"},
               {"a/f", "a"}, {"C:\\a/b\\f", "C:\\a/b"}, {"\\f", "\\"}};
  for (const auto& c : cases) EXPECT_EQ(folderOf(c.path), c.want) << c.path;
}

TEST(WindowsLogFile, RotatesOverAnOlderCopyAndStaysBounded) {
  setLogSink([](std::string_view) {});
  TempDir d;
  const std::string path = d.file("client.log");
  put(path + ".1", "a copy left by an earlier run\n");
  LogFileOptions o;
  o.maxBytes = 200;
  ASSERT_FALSE(openLogFile(path, o));
  for (int i = 0; i < 10; i++) logf("line {:02d} {}", i, std::string(22, 'x'));
  closeLogFile();
  setLogSink(nullptr);
  std::string now = read_file_text(path), old = read_file_text(path + ".1");
  EXPECT_LE(now.size(), 200u);
  EXPECT_NE(now.find("line 09 "), std::string::npos) << now;
  // The rename replaced the earlier copy instead of starting the file over.
  EXPECT_NE(old.find("line 08 "), std::string::npos) << old;
  EXPECT_EQ(old.find("earlier run"), std::string::npos) << old;
}

}  // namespace
}  // namespace varkel::base::fileio
