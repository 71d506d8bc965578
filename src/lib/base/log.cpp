#include "lib/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>

#include "lib/base/win_text.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace varkel::base {
namespace {
std::mutex gMu;
std::function<void(std::string_view)> gSink;

// The log file, under gMu.
struct LogFile {
  int fd = -1;
  std::string path;
  LogFileOptions opts;
  std::uint64_t size = 0;
};
LogFile gFile;

std::string errnoText(int e) { return std::strerror(e); }

// Opens path for appending as an owner-only file of the configured owner; the size it has now.
Error openFileLocked(LogFile& f) {
#ifdef _WIN32
  // The profile's access list keeps the file the user's own; there are no mode bits or owners to
  // set. A reparse point (link) at the name is refused as a link is on POSIX.
  DWORD attrs = ::GetFileAttributesW(win::widen(f.path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error("open " + f.path + ": not a plain file");
  }
  int fd = ::_wopen(win::widen(f.path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
  if (fd < 0) return Error("open " + f.path + ": " + errnoText(errno));
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFREG) == 0) {
    ::close(fd);
    return Error("open " + f.path + ": not a plain file");
  }
#else
  int fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + f.path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + f.path + ": not a plain file");
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return Error("chmod " + f.path + ": " + errnoText(e));
  }
  if ((f.opts.owner >= 0 || f.opts.group >= 0) && ::geteuid() == 0 &&
      ::fchown(fd, static_cast<uid_t>(f.opts.owner), static_cast<gid_t>(f.opts.group)) != 0) {
    int e = errno;
    ::close(fd);
    return Error("chown " + f.path + ": " + errnoText(e));
  }
#endif
  f.fd = fd;
  f.size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

// Appends one line (break included), moving the file to "<path>.1" first when the line would take
// it past the bound. A failing write loses that line in the file only.
void writeFileLocked(LogFile& f, std::string_view line) {
  if (f.fd < 0) return;
  if (f.size > 0 && f.size + line.size() > f.opts.maxBytes) {
    ::close(f.fd);
    f.fd = -1;
    std::string old = f.path + ".1";
#ifdef _WIN32
    // rename() on Windows refuses an existing target; the older copy is replaced on purpose.
    bool moved = ::MoveFileExW(win::widen(f.path).c_str(), win::widen(old).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    bool moved = ::rename(f.path.c_str(), old.c_str()) == 0;
#endif
    if (!moved) {
      // Without the rename the file would only grow: start it over instead.
      ::unlink(f.path.c_str());
    }
    if (openFileLocked(f)) return;
  }
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(f.fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
  f.size += line.size();
}

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(message.size() + 21);
  line += prefix;
  line += message;
  std::lock_guard lk(gMu);
  if (gSink) {
    gSink(line);
    line += '\n';
  } else {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  writeFileLocked(gFile, line);
}

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(gMu);
  gSink = std::move(sink);
}

Error openLogFile(const std::string& path, LogFileOptions opts) {
  LogFile f;
  f.path = path;
  f.opts = opts;
  if (f.opts.maxBytes == 0) f.opts.maxBytes = 1;
  if (Error err = openFileLocked(f)) return err;
  std::lock_guard lk(gMu);
  if (gFile.fd >= 0) ::close(gFile.fd);
  gFile = std::move(f);
  return {};
}

void closeLogFile() {
  std::lock_guard lk(gMu);
  if (gFile.fd >= 0) ::close(gFile.fd);
  gFile = LogFile();
}

}  // namespace varkel::base
