// The Windows side of file_io.h. Windows has no permission bits or owners to hand over: a file
// in the user's profile carries that profile's access list, so mode and owner are ignored here.
// The steps and their error values are those of the POSIX side, so callers word errors alike.
#include <windows.h>

#include <cerrno>
#include <random>

#include "lib/base/file_io.h"
#include "lib/base/win_text.h"

namespace varkel::base::fileio {

namespace {

constexpr std::string_view kUniqueSuffix = "XXXXXX";

int lastErrno() { return win::errnoFromWin32(::GetLastError()); }

// Creates name exclusively, or truncates it when `exclusive` is off.
HANDLE createFile(const std::string& name, bool exclusive) {
  return ::CreateFileW(win::widen(name).c_str(), GENERIC_WRITE, 0, nullptr, exclusive ? CREATE_NEW : CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Fills the trailing "XXXXXX" with random letters until an exclusive create succeeds.
HANDLE createUnique(std::string& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::size_t at = name.size() - kUniqueSuffix.size();
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = 0; i < kUniqueSuffix.size(); ++i) name[at + i] = kChars[rd() % (sizeof kChars - 1)];
    HANDLE h = createFile(name, true);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  return INVALID_HANDLE_VALUE;
}

int writeAll(HANDLE h, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1U << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &n, nullptr)) return lastErrno();
    off += n;
  }
  return 0;
}

}  // namespace

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  // "C:\name": the folder is the drive's root, not "C:" (the drive's current folder).
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

WriteResult writeFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  WriteResult res;
  res.temp = opts.temp;
  HANDLE h = res.temp.ends_with(kUniqueSuffix) ? createUnique(res.temp) : createFile(res.temp, false);
  if (h == INVALID_HANDLE_VALUE) {
    res.failed = WriteStep::kCreate;
    res.err = lastErrno();
    return res;
  }
  std::wstring temp = win::widen(res.temp);
  std::wstring target = win::widen(path);
  auto fail = [&](WriteStep step, int e) -> WriteResult {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(temp.c_str());
    res.failed = step;
    res.err = e;
    return res;
  };
  if (int e = writeAll(h, data)) return fail(WriteStep::kWrite, e);
  // On disk before the name changes, so a crash leaves the old file or the whole new one.
  if (!::FlushFileBuffers(h)) return fail(WriteStep::kSync, lastErrno());
  BOOL closed = ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail(WriteStep::kClose, lastErrno());

  auto renameOver = [&] {
    return ::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  };
  if (opts.commit == Commit::kRename) {
    if (!renameOver()) return fail(WriteStep::kRename, lastErrno());
  } else if (!::CreateHardLinkW(target.c_str(), temp.c_str(), nullptr)) {
    int e = lastErrno();
    bool unsupported = e == ENOSYS || e == EACCES;
    if (opts.commit != Commit::kLinkNewOrRename || !unsupported) return fail(WriteStep::kLink, e);
    // No hard links on this volume: the caller's own existence check is all that guards the name.
    if (!renameOver()) return fail(WriteStep::kRename, lastErrno());
  } else {
    ::DeleteFileW(temp.c_str());
  }
  return res;
}

ReadResult readWholeFile(const std::string& path, const ReadOptions& opts) {
  ReadResult res;
  // With noFollow a reparse point (symbolic link or junction) is opened itself and then refused.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (opts.noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h =
      ::CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    res.err = lastErrno();
    res.status = res.err == ENOENT ? ReadStatus::kAbsent : ReadStatus::kError;
    res.failedAtOpen = true;
    return res;
  }
  if (opts.noFollow) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::CloseHandle(h);
      res.err = ELOOP;
      res.failedAtOpen = true;
      return res;
    }
  }
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      res.err = lastErrno();
      ::CloseHandle(h);
      res.data.clear();
      return res;
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > opts.maxBytes - res.data.size()) {
      ::CloseHandle(h);
      res.data.clear();
      res.status = ReadStatus::kTooLarge;
      return res;
    }
    res.data.append(buf, n);
  }
  ::CloseHandle(h);
  res.status = ReadStatus::kOk;
  return res;
}

}  // namespace varkel::base::fileio
