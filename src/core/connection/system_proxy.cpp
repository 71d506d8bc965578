#include "core/connection/system_proxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/config/config.h"
#include "lib/base/file_io.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "platform/system.h"

namespace varkel::connection {

namespace {

// The record is read, compared and replaced as one step by every operation below.
std::mutex recordMu;

// Records are a few kilobytes; anything this large was not written by us.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

// The record's text, "" when there is none.
Result<std::string> readRecord(const std::string& path) {
  auto res = fileio::readWholeFile(path, {.maxBytes = kMaxRecordBytes});
  switch (res.status) {
    case fileio::ReadStatus::kOk: return std::move(res.data);
    case fileio::ReadStatus::kAbsent: return std::string();
    case fileio::ReadStatus::kTooLarge: return Error("system proxy: " + path + " is larger than 1 MiB");
    case fileio::ReadStatus::kError: break;
  }
  return Error(std::string("system proxy: ") + (res.failedAtOpen ? "open " : "read ") + path + ": " +
               std::strerror(res.err));
}

bool isRecord(const std::string& text) {
  auto j = parseJSON(text);
  return j && j->is_object();
}

void removeRecord(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logf("system proxy: remove {}: {}", path, std::strerror(errno));
  }
}

}  // namespace

std::string systemProxyRecordPath(const std::string& stateDir) {
  return (stateDir.empty() ? std::string(".") : stateDir) + "/system-proxy.json";
}

Error pointSystemProxy(const std::string& stateDir, const std::string& socksAddr, const std::string& httpAddr) {
  std::lock_guard lk(recordMu);
  const std::string path = systemProxyRecordPath(stateDir);
  auto prev = readRecord(path);
  std::string previous;
  if (prev.ok() && isRecord(*prev)) previous = *prev;  // anything else is taken anew over it
  auto rec = platform::recordSystemProxy(socksAddr, httpAddr, previous);
  if (!rec.ok()) return rec.error();
  if (*rec != previous) {
    if (Error e = config::writeFileAtomic(path, *rec)) return wrap("the user's settings were not recorded: ", e);
  }
  return platform::setSystemProxy(socksAddr, httpAddr);
}

Result<ProxyRestore> restoreUserProxy(const std::string& stateDir, const std::string& socksAddr,
                                      const std::string& httpAddr) {
  std::lock_guard lk(recordMu);
  const std::string path = systemProxyRecordPath(stateDir);
  ProxyRestore out = ProxyRestore::kNothing;
  auto text = readRecord(path);
  if (!text.ok()) {
    logf("{}; the record is removed", text.error().text());
    removeRecord(path);
  } else if (!text->empty()) {
    if (!isRecord(*text)) {
      logf("system proxy: {} is not a record of the user's settings; it is removed", path);
    } else {
      auto r = platform::restoreSystemProxy(*text);
      if (!r.ok()) return r.error();
      if (*r) out = ProxyRestore::kRestored;
    }
    removeRecord(path);
  }
  if (platform::systemProxyNames(socksAddr, httpAddr)) {
    if (Error e = platform::clearSystemProxy(socksAddr, httpAddr)) return e;
    if (out == ProxyRestore::kNothing) out = ProxyRestore::kSwitchedOff;
  }
  return out;
}

void removeStaleSystemProxy(const std::string& stateDir, const std::string& socksAddr, const std::string& httpAddr) {
  auto r = restoreUserProxy(stateDir, socksAddr, httpAddr);
  if (!r.ok()) {
    logf("system proxy: a stale setting from an earlier run could not be removed: {}", r.error().text());
  } else if (*r == ProxyRestore::kRestored) {
    logf("system proxy: removed a stale setting from an earlier run; the previous settings are back");
  } else if (*r == ProxyRestore::kSwitchedOff) {
    logf("system proxy: removed a stale setting from an earlier run; the proxy is switched off");
  }
}

}  // namespace varkel::connection
