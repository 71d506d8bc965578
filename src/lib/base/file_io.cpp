#include "lib/base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace varkel::base::fileio {

namespace {

constexpr std::string_view kUniqueSuffix = "XXXXXX";

// Writes all of data at the descriptor's offset; 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// Makes a finished rename or link durable: the folder entry itself must reach the disk. A failure
// here does not undo the write, so it is not reported.
void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool linkUnsupported(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; }

}  // namespace

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

WriteResult writeFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  WriteResult res;
  res.temp = opts.temp;

  struct stat st {};
  bool had = ::stat(path.c_str(), &st) == 0;
  mode_t mode = opts.keepMode && had ? (st.st_mode & 07777) : opts.mode;
  uid_t uid = static_cast<uid_t>(-1);  // -1: leave as created
  gid_t gid = static_cast<gid_t>(-1);
  if (opts.owner == Owner::kExistingOrFolder && had) {
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      uid = st.st_uid;
      gid = st.st_gid;
    }
  } else if (opts.owner != Owner::kCreator && ::geteuid() == 0) {
    // Files an elevated run writes into a user's folder stay that user's, so that the next
    // unelevated run can still replace them.
    struct stat dir {};
    if (::stat(folderOf(path).c_str(), &dir) == 0 && dir.st_uid != 0) {
      uid = dir.st_uid;
      gid = dir.st_gid;
    }
  }

  int fd = -1;
  if (res.temp.ends_with(kUniqueSuffix)) {
    fd = ::mkostemp(res.temp.data(), O_CLOEXEC);
  } else {
    fd = ::open(res.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  }
  if (fd < 0) {
    res.failed = WriteStep::kCreate;
    res.err = errno;
    return res;
  }
  auto fail = [&](WriteStep step, int e) -> WriteResult {
    if (fd >= 0) ::close(fd);
    ::unlink(res.temp.c_str());
    res.failed = step;
    res.err = e;
    return res;
  };
  if (opts.exactMode && ::fchmod(fd, mode) != 0) return fail(WriteStep::kChmod, errno);
  if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && ::fchown(fd, uid, gid) != 0) {
    return fail(WriteStep::kChown, errno);
  }
  if (int e = writeAll(fd, data)) return fail(WriteStep::kWrite, e);
  // On disk before the name changes, so a crash leaves the old file or the whole new one.
  if (::fsync(fd) != 0) return fail(WriteStep::kSync, errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(WriteStep::kClose, errno);

  if (opts.commit == Commit::kRename) {
    if (::rename(res.temp.c_str(), path.c_str()) != 0) return fail(WriteStep::kRename, errno);
  } else if (::link(res.temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    if (opts.commit != Commit::kLinkNewOrRename || !linkUnsupported(e)) return fail(WriteStep::kLink, e);
    // No hard links here: the caller's own existence check is all that guards the name.
    if (::rename(res.temp.c_str(), path.c_str()) != 0) return fail(WriteStep::kRename, errno);
  } else {
    ::unlink(res.temp.c_str());
  }
  syncFolder(folderOf(path));
  return res;
}

ReadResult readWholeFile(const std::string& path, const ReadOptions& opts) {
  ReadResult res;
  int flags = O_RDONLY | O_CLOEXEC | (opts.noFollow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    res.err = errno;
    res.status = res.err == ENOENT ? ReadStatus::kAbsent : ReadStatus::kError;
    res.failedAtOpen = true;
    return res;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      res.err = errno;
      ::close(fd);
      res.data.clear();
      return res;
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > opts.maxBytes - res.data.size()) {
      ::close(fd);
      res.data.clear();
      res.status = ReadStatus::kTooLarge;
      return res;
    }
    res.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  res.status = ReadStatus::kOk;
  return res;
}

}  // namespace varkel::base::fileio
