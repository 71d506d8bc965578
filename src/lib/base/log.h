// The process-wide log: one line per message on standard error, "YYYY/MM/DD HH:MM:SS message",
// local time. Thread-safe. Tests may install a sink to read the lines back.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace varkel {

void log_line(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces the destination of log lines (the full line, prefix included, without the line break).
// An empty function restores standard error.
void set_log_sink(std::function<void(std::string_view)> sink);

}  // namespace varkel
