// Whole-file writes that replace a file in one step, and bounded whole-file reads. Both report the
// failed step and errno rather than a text, so that each caller words its own errors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include "lib/base/namespace.h"

namespace varkel::base::fileio {

// The folder holding path: "." for a bare name, "/" for a name at the root.
std::string folderOf(const std::string& path);

// Who owns a written file.
enum class Owner {
  kCreator,            // whoever runs the write
  kFolderOwnerIfRoot,  // an elevated run hands the file to the (non-root) owner of its folder
  kExistingOrFolder,   // an existing file's owner; a new one as kFolderOwnerIfRoot
};

// How the finished temporary file takes the final name.
enum class Commit {
  kRename,           // replaces whatever is there
  kLinkNew,          // fails with EEXIST when the name is taken
  kLinkNewOrRename,  // kLinkNew, renaming instead where the file system has no hard links
};

struct WriteOptions {
  // The temporary file beside the target. A name ending in "XXXXXX" is made unique (those six
  // characters replaced, created exclusively); any other name is created or truncated as given.
  std::string temp;
  mode_t mode = 0600;
  // mode is applied exactly; otherwise it is the creation mode, narrowed by the umask.
  bool exactMode = true;
  // An existing target keeps its permission bits instead of taking mode.
  bool keepMode = false;
  Owner owner = Owner::kCreator;
  Commit commit = Commit::kRename;
};

enum class WriteStep { kNone, kCreate, kChmod, kChown, kWrite, kSync, kClose, kRename, kLink };

struct WriteResult {
  WriteStep failed = WriteStep::kNone;
  int err = 0;       // errno of the failed step
  std::string temp;  // the temporary file's actual name; it never outlives the call
  bool ok() const { return failed == WriteStep::kNone; }
};

// Writes data to opts.temp, flushes it to disk, gives it the final name and flushes the folder.
// On any failure the temporary file is removed and the target is as it was.
WriteResult writeFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts);

enum class ReadStatus { kOk, kAbsent, kError, kTooLarge };

struct ReadResult {
  ReadStatus status = ReadStatus::kError;
  bool failedAtOpen = false;  // with kError: open failed rather than a read
  int err = 0;                // errno with kError
  std::string data;           // the contents with kOk
  bool ok() const { return status == ReadStatus::kOk; }
};

struct ReadOptions {
  std::size_t maxBytes = static_cast<std::size_t>(-1);  // more than this is kTooLarge
  bool noFollow = false;                                // a symbolic link at the name fails the open (ELOOP)
};

// The whole file at path. A missing file is kAbsent, not an error.
ReadResult readWholeFile(const std::string& path, const ReadOptions& opts = {});

}  // namespace varkel::base::fileio
