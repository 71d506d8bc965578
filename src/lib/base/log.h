// The process-wide log: one line per message on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time, and in a log file once one is opened. Thread-safe. Tests may install a sink to read
// the lines back.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/namespace.h"

namespace varkel::base {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces the destination of log lines (the full line, prefix included, without the line break).
// An empty function restores standard error.
void setLogSink(std::function<void(std::string_view)> sink);

// A copy of every line in a file the user can find. The file is opened for appending, owner-only
// (0600, also when it existed with wider bits); once the next line would take it past maxBytes
// it becomes "<path>.1" (replacing the older copy) and a new file is started, so the log never
// takes more than about twice maxBytes. owner and group (-1: unchanged) are who the files belong
// to when root writes them for another user. The folder must exist. Lines keep going to
// standard error (or the sink). A link at path is refused, never followed.
struct LogFileOptions {
  LogFileOptions() {}
  std::uint64_t maxBytes = 1 << 20;
  int owner = -1;
  int group = -1;
};
Error openLogFile(const std::string& path, LogFileOptions opts = LogFileOptions());
// Stops writing the file (tests).
void closeLogFile();

}  // namespace varkel::base
