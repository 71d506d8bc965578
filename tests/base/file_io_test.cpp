/*
 * Runs writeFileAtomic, readWholeFile and folderOf against a real file system and compares what
 * they report with what is then on disk. Table-driven tests set up a folder for a row, make one
 * call and check the status together with the file's contents, mode and owner. The sorted folder
 * listing is how a leftover temporary file shows up, so write tests compare the whole list, not
 * just the target. Rows that give files to another user need root and are skipped otherwise.
 */
#include "lib/base/file_io.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace varkel::base::fileio {
namespace {

using testing::TempDir;

// The stream is never checked, so a missing file reads as "" just like an empty one. A test that
// expects "" has to prove by other means that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream closes on return, so the data is flushed before the caller's next system call looks
// at the file.
void put(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// readdir promises no order, so the sort is what lets callers compare lists with ==. A folder that
// cannot be opened gives an empty list.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Follows links. A failed stat marks the test as failed but still returns a zeroed struct, because
// ASSERT_* cannot be used in a function that returns a value.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets the umask for one test and puts the old one back.
class Umask {
 public:
  // umask sets the new mask and returns the previous one in a single call. The mask belongs to the
  // whole process, not to a thread.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FileIo, WrittenFileGetsTheModeAndOwnerItsOptionsAsk) {
  // Fixes the expected modes whatever shell runs the test: 0666 & ~022 = 0644 without exactMode,
  // while the same 0666 with exactMode stays 0666.
  Umask mask(022);
  // Serves as both user and group id in the chown calls and the checks below.
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    bool existing;      // a file is there before the write
    mode_t oldMode;     // its mode
    bool oldNobody;     // it belongs to nobody
    bool folderNobody;  // the folder belongs to nobody
    // True uses a name ending in XXXXXX for the writer to fill in, false the fixed name path +
    // ".tmp".
    bool uniqueTemp;
    mode_t mode;
    bool exactMode;
    // Lets an existing file's mode win over `mode`; with no file there, `mode` applies as usual.
    bool keepMode;
    // kExistingOrFolder prefers the old file's owner and falls back to the folder's;
    // kFolderOwnerIfRoot takes the folder's even when a file exists.
    fileio::Owner owner;
    mode_t wantMode;
    bool wantNobody;
    bool needsRoot;
  } cases[] = {
      {"new file takes the mode exactly", false, 0, false, false, true, 0600, true, false, fileio::Owner::kCreator,
       0600, false, false},
      {"exact mode ignores the umask", false, 0, false, false, true, 0666, true, false, fileio::Owner::kCreator, 0666,
       false, false},
      {"creation mode is narrowed by the umask", false, 0, false, false, false, 0666, false, false,
       fileio::Owner::kCreator, 0644, false, false},
      {"existing file keeps its mode", true, 0640, false, false, true, 0600, true, true, fileio::Owner::kCreator, 0640,
       false, false},
      {"keepMode on a new file takes mode", false, 0, false, false, true, 0604, true, true, fileio::Owner::kCreator,
       0604, false, false},
      {"without keepMode an existing file takes mode", true, 0640, false, false, true, 0600, true, false,
       fileio::Owner::kCreator, 0600, false, false},
      {"existing file keeps its owner", true, 0644, true, false, true, 0600, true, true,
       fileio::Owner::kExistingOrFolder, 0644, true, true},
      {"existing owner wins over the folder's", true, 0644, false, true, true, 0600, true, true,
       fileio::Owner::kExistingOrFolder, 0644, false, true},
      {"new file takes the folder's owner", false, 0, false, true, true, 0600, true, true,
       fileio::Owner::kExistingOrFolder, 0600, true, true},
      {"folder owner even over an existing file", true, 0644, false, true, false, 0644, false, false,
       fileio::Owner::kFolderOwnerIfRoot, 0644, true, true},
      {"creator owns the file in another's folder", false, 0, false, true, true, 0600, true, false,
       fileio::Owner::kCreator, 0600, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this row is passed over. GTEST_SKIP would end the whole test, including the rows an
    // ordinary user can run.
    if (c.needsRoot && ::geteuid() != 0) {
      std::cout << "skipped case (needs root to own files for another user): " << c.name << "\n";
      continue;
    }
    TempDir dir;
    std::string path = dir.file("f");
    if (c.existing) {
      put(path, "old");
      // The umask narrows the mode of a file made by put, so the old mode is set explicitly; chmod
      // ignores the mask.
      ASSERT_EQ(::chmod(path.c_str(), c.oldMode), 0);
      if (c.oldNobody) { ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0); }
    }
    // Changing the folder's owner leaves the file inside with its own, which is how a row gets a
    // file and a folder with different owners.
    if (c.folderNobody) { ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0); }
    fileio::WriteOptions opts;
    // Both names lie in the target's own folder, because rename and link work only within one file
    // system.
    opts.temp = c.uniqueTemp ? dir.file(".f.tmp-XXXXXX") : path + ".tmp";
    opts.mode = c.mode;
    opts.exactMode = c.exactMode;
    opts.keepMode = c.keepMode;
    opts.owner = c.owner;
    auto res = writeFileAtomic(path, "new contents", opts);
    ASSERT_TRUE(res.ok()) << static_cast<int>(res.failed) << " " << res.err;
    EXPECT_EQ(slurp(path), "new contents");
    struct stat st = statOf(path);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, c.wantMode);
    uid_t wantUid = c.wantNobody ? kNobody : ::geteuid();
    EXPECT_EQ(st.st_uid, wantUid);
    EXPECT_EQ(st.st_gid, c.wantNobody ? kNobody : ::getegid());
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"f"}) << "the temporary file outlived the write";
    // res.temp reports the name really used, so the placeholder must have been replaced.
    if (c.uniqueTemp) { EXPECT_FALSE(res.temp.ends_with("XXXXXX")) << res.temp; }
  }
}

TEST(FileIo, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    // kLinkNewOrRename has to stop at EEXIST too: an existing file must not send it on to the
    // rename, which would replace that file.
    fileio::Commit commit;
    bool fixedTempIsFolder;  // the fixed temporary name is taken by a folder: it cannot be made
    bool targetIsFolder;     // the target is a folder holding a file: nothing may replace it
    fileio::WriteStep wantStep;
    // Opening a folder for writing and renaming a file over one both give EISDIR, so only wantStep
    // tells the first two rows apart.
    int wantErr;
  } cases[] = {
      {"temporary cannot be made", fileio::Commit::kRename, true, false, fileio::WriteStep::kCreate, EISDIR},
      {"rename over a folder", fileio::Commit::kRename, false, true, fileio::WriteStep::kRename, EISDIR},
      {"link onto an existing file", fileio::Commit::kLinkNew, false, false, fileio::WriteStep::kLink, EEXIST},
      {"link onto an existing file, rename allowed", fileio::Commit::kLinkNewOrRename, false, false,
       fileio::WriteStep::kLink, EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool unique : {false, true}) {
      // A unique name does not collide with the folder at path + ".tmp", so that write would have
      // no reason to fail.
      if (c.fixedTempIsFolder && unique) continue;
      SCOPED_TRACE(unique ? "unique temporary" : "fixed temporary");
      TempDir dir;
      std::string path = dir.file("f");
      std::vector<std::string> before;
      if (c.targetIsFolder) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        // names() lists just the top level, so this inner file is the evidence that the folder was
        // not emptied or replaced.
        put(path + "/inside", "kept");
      } else {
        put(path, "old contents");
      }
      if (c.fixedTempIsFolder) { ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0755), 0); }
      // Taken after the set-up, so it includes the blocking folder: {"f", "f.tmp"} in the first
      // row, {"f"} in the others.
      before = names(dir.path());

      fileio::WriteOptions opts;
      opts.temp = unique ? dir.file(".f.tmp-XXXXXX") : path + ".tmp";
      opts.commit = c.commit;
      auto res = writeFileAtomic(path, "new contents", opts);
      EXPECT_FALSE(res.ok());
      EXPECT_EQ(res.failed, c.wantStep);
      EXPECT_EQ(res.err, c.wantErr);
      EXPECT_EQ(names(dir.path()), before) << "a temporary file was left behind";
      if (c.targetIsFolder) {
        EXPECT_EQ(slurp(path + "/inside"), "kept");
      } else {
        EXPECT_EQ(slurp(path), "old contents");
      }
    }
  }
}

TEST(FileIo, LinkCommitMakesANewFileAndRenameReplaces) {
  TempDir dir;
  std::string path = dir.file("key");
  fileio::WriteOptions opts;
  opts.temp = dir.file(".key.tmp-XXXXXX");
  opts.commit = fileio::Commit::kLinkNew;
  ASSERT_TRUE(writeFileAtomic(path, "first", opts).ok());
  EXPECT_EQ(slurp(path), "first");
  // Linking gives the file a second name, so the count is 2 until the temporary name is removed.
  EXPECT_EQ(statOf(path).st_nlink, 1u) << "the temporary name still links to the file";
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"key"});

  opts.commit = fileio::Commit::kRename;
  // Empty data is still a write: "first" must be replaced by a file of zero bytes.
  ASSERT_TRUE(writeFileAtomic(path, "", opts).ok());
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"key"});
}

TEST(FileIo, AStaleFixedTemporaryIsOverwritten) {
  TempDir dir;
  std::string path = dir.file("list.txt");
  put(path + ".tmp", std::string(10000, 'x'));  // a longer leftover of a killed run
  fileio::WriteOptions opts;
  // The writer meets the leftover under its own fixed name. Without truncation, "short" would be
  // followed by 9995 old x's.
  opts.temp = path + ".tmp";
  ASSERT_TRUE(writeFileAtomic(path, "short", opts).ok());
  EXPECT_EQ(slurp(path), "short");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"list.txt"});
}

// A bare name gives "." and a file in the root gives "/", not an empty string that could not be
// opened as a folder.
TEST(FileIo, FolderOfAPath) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"f", "."}, {"/f", "/"}, {"/a/b/f", "/a/b"}, {"a/f", "a"}};
  for (const auto& c : cases) EXPECT_EQ(fileio::folderOf(c.path), c.want) << c.path;
}

TEST(FileIo, ReadWholeFileTellsAbsentFromErrorsAndKeepsToTheCap) {
  TempDir dir;
  std::string big(40000, 'b');  // more than one read's buffer
  // A distinct last byte shows that the end of the file arrived, which a run of equal bytes would
  // not.
  big[39999] = 'e';
  put(dir.file("big"), big);
  put(dir.file("empty"), "");
  put(dir.file("ten"), "0123456789");
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.file("ten").c_str(), dir.file("link").c_str()), 0);

  struct Case {
    const char* name;
    std::string file;
    fileio::ReadOptions opts;
    fileio::ReadStatus want;
    // nullopt leaves the contents out of this comparison, while "" demands an empty result.
    std::optional<std::string> data;  // with kOk
    int err;                          // with kError
    // A folder can be opened for reading and fails only at the read, hence false in that row.
    // ENOENT, ENOTDIR and ELOOP come from the open itself.
    bool atOpen;
  } cases[] = {
      {"whole file across reads", "big", {}, fileio::ReadStatus::kOk, big, 0, false},
      {"empty file", "empty", {}, fileio::ReadStatus::kOk, "", 0, false},
      {"exactly the cap", "ten", {.maxBytes = 10}, fileio::ReadStatus::kOk, "0123456789", 0, false},
      {"one byte over the cap", "ten", {.maxBytes = 9}, fileio::ReadStatus::kTooLarge, std::nullopt, 0, false},
      {"far over the cap", "big", {.maxBytes = 16384}, fileio::ReadStatus::kTooLarge, std::nullopt, 0, false},
      {"zero cap, empty file", "empty", {.maxBytes = 0}, fileio::ReadStatus::kOk, "", 0, false},
      {"missing file is absent", "missing", {}, fileio::ReadStatus::kAbsent, std::nullopt, ENOENT, true},
      {"missing folder is absent", "nofolder/x", {}, fileio::ReadStatus::kAbsent, std::nullopt, ENOENT, true},
      {"a file as folder is an error", "ten/x", {}, fileio::ReadStatus::kError, std::nullopt, ENOTDIR, true},
      {"reading a folder is an error", "folder", {}, fileio::ReadStatus::kError, std::nullopt, EISDIR, false},
      {"link followed", "link", {}, fileio::ReadStatus::kOk, "0123456789", 0, false},
      {"link refused", "link", {.noFollow = true}, fileio::ReadStatus::kError, std::nullopt, ELOOP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = readWholeFile(dir.file(c.file), c.opts);
    EXPECT_EQ(res.status, c.want);
    EXPECT_EQ(res.ok(), c.want == fileio::ReadStatus::kOk);
    if (c.data) { EXPECT_EQ(res.data, *c.data); }
    if (c.want != fileio::ReadStatus::kOk) { EXPECT_TRUE(res.data.empty()) << "partial contents returned"; }
    // Rows that end in kTooLarge or kOk leave err and failedAtOpen unchecked, so their 0 and false
    // are only fillers.
    if (c.want == fileio::ReadStatus::kError || c.want == fileio::ReadStatus::kAbsent) {
      EXPECT_EQ(res.err, c.err);
      EXPECT_EQ(res.failedAtOpen, c.atOpen);
    }
  }
}

}  // namespace
}  // namespace varkel::base::fileio
