#include "lib/base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace varkel {
namespace {
std::mutex g_mu;
std::function<void(std::string_view)> g_sink;
}  // namespace

void log_line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(message.size() + 21);
  line += prefix;
  line += message;
  std::lock_guard lk(g_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void set_log_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
}

}  // namespace varkel
