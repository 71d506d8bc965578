// China and LAN rules for the routing decision: is a destination on the local network (IsLAN),
// and is it in China (IsChineseHost). The China answer comes from a domain list and an IPv4 CIDR
// list. Both are built into the program; fresher copies are downloaded into the state directory
// ("china-domains.txt", "china-ips.txt") and used from then on.
//
// Threading: lookups run on any thread without taking a lock; they read one immutable RuleSet
// snapshot per call. Update swaps in a new snapshot with one atomic store, so a lookup sees either
// the old set or the new one. Update downloads on the calling coroutine's loop and hands parsing
// and file writes to the blocking pool; LoadCached and the file helpers block (file I/O).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/task_scope.h"

namespace boost::asio {
class thread_pool;
}

namespace varkel::china {

using SystemTime = std::chrono::system_clock::time_point;

// The rule set in use, as the control API shows it (`rules` of /v1/status and /v1/rules/update).
struct Info {
  std::int64_t domains = 0;   // suffix + full entries + regular expressions + keywords
  std::int64_t ipRanges = 0;  // IPv4 ranges
  std::string source;         // "builtin" or "downloaded"
  // The built-in date, or the time of the download; unset reads as the zero time,
  // 0001-01-01 00:00 UTC.
  std::optional<SystemTime> updatedAt;
  // The built-in date is a UTC date; download times are shown in local time, like a file's time.
  bool localTime = false;
};

// {"domains": n, "ip_ranges": n, "source": "...", "updated_at": RFC 3339 text}.
nlohmann::json infoJSON(const Info& info);
// RFC 3339 with fractional seconds only when present ("2026-10-23T00:00:00Z",
// "2026-10-24T09:15:02.5+08:00"); "0001-01-01T00:00:00Z" when unset.
std::string formatRFC3339(const std::optional<SystemTime>& t, bool localTime);

// The thresholds below which a list is taken for a truncated or broken download.
inline constexpr std::int64_t kMinDomainRules = 50000;
inline constexpr std::int64_t kMinIPRanges = 3000;
// The built-in lists' date: 2026-10-23 00:00:00 UTC.
inline constexpr std::chrono::seconds kBuiltinDate{1792713600};

inline constexpr const char* kDomainsFile = "china-domains.txt";
inline constexpr const char* kIPsFile = "china-ips.txt";

// One immutable set of rules, parsed from the two lists. Malformed lines are skipped; parsing
// never fails.
class RuleSet {
 public:
  // Domain list: one rule per line, "full:", "domain:", "keyword:", "regexp:" or a plain name
  // (cut at its first space, tab or "@"); IP list: IPv4 CIDR lines (IPv6 and other lines are
  // skipped). The info's source is empty and its time unset; setOrigin fills them.
  static std::shared_ptr<RuleSet> parse(std::string_view domains, std::string_view ips);

  ~RuleSet();
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  // Only before the set is published.
  void setOrigin(std::string source, std::optional<SystemTime> updatedAt, bool localTime);

  const Info& info() const { return info_; }

  bool IsChineseHost(std::string_view host) const;
  bool IsChineseDomain(std::string_view name) const;
  // A textual IPv4 or IPv6 address; an IPv4-mapped IPv6 address counts as IPv4, any other IPv6
  // address and any text that is not an address give false.
  bool IsChineseIP(std::string_view address) const;
  // v is the address with its first octet most significant.
  bool isChineseIPv4(std::uint32_t v) const;

 private:
  struct Impl;
  RuleSet();
  std::unique_ptr<Impl> impl_;
  Info info_;
};

// A download's cancellation and deadline (the caller's request context).
struct UpdateContext {
  UpdateContext();
  explicit UpdateContext(std::chrono::steady_clock::duration timeout);
  // Set to true from any thread to skip the downloads not yet started; a download in progress
  // ends when the awaiting coroutine is cancelled.
  std::shared_ptr<std::atomic<bool>> cancel;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Spacing of the background updater: the first try after `firstDelay`, then one check per
// `interval`. The defaults are the product's (20 seconds, 1 hour); tests shorten them.
struct AutoUpdateTiming {
  AutoUpdateTiming();
  AutoUpdateTiming(std::chrono::steady_clock::duration firstDelay, std::chrono::steady_clock::duration interval,
                   std::chrono::steady_clock::duration updateTimeout);
  std::chrono::steady_clock::duration firstDelay;
  std::chrono::steady_clock::duration interval;
  std::chrono::steady_clock::duration updateTimeout;  // 180 seconds
};

// Receives one finished log line (without the date prefix the process log adds).
using LogFn = std::function<void(std::string_view)>;

// The rules in use: the current downloaded set (when one was loaded or downloaded), else the
// built-in set, plus the update lock and the download sources. The process has one (defaultRules());
// tests make their own with local sources.
class Rules {
 public:
  // Sources from the build settings (VARKEL_RULES_DOMAIN_URLS, VARKEL_RULES_IP_URLS).
  Rules();
  Rules(std::vector<std::string> domainURLs, std::vector<std::string> ipURLs);
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;

  // The downloaded set when there is one, else the built-in set. Never null.
  std::shared_ptr<const RuleSet> current() const;
  // False only while StartAutoUpdate is still building the first set.
  bool ready() const;
  Info CurrentInfo() const;

  bool IsChineseHost(std::string_view host) const;
  bool IsChineseDomain(std::string_view name) const;
  bool IsChineseIP(std::string_view address) const;
  bool isChineseIPv4(std::uint32_t v) const;

  // Loads the cached files of folder and makes them current when they pass the thresholds.
  // Errors: "china: no cached rules", "china: cached rules look truncated (%d domains, %d ranges)".
  Result<void> LoadCached(const std::string& folder);

  // Downloads both lists (first source that answers 200), checks them against the thresholds,
  // writes the files that changed atomically and makes the new set current. Returns whether the
  // downloaded bytes differ from the cached files. Downloads run on the caller's loop; parsing and
  // writing run on pool, one update's files at a time. ctx and folder must outlive the await.
  Task<Result<bool>> Update(asio::thread_pool& pool, const UpdateContext& ctx, const std::string& folder);

  // Returns at once. On `pool`: LoadCached, else the built-in set; one log line on which lists
  // are in use; then a background task on `net` that calls Update (downloads on `net`, parsing
  // and writing on `pool`) when the cached files are not from today. Until the first set is in use (Ready), lookups
  // find no rules: no destination counts as Chinese, so all of them take the tunnel.
  // The task runs in the updater's scope, inside owner's when one is given, until stopAutoUpdate
  // or owner's cancellation. This object and pool must outlive the task.
  void StartAutoUpdate(asio::any_io_executor net, asio::thread_pool& pool, std::string folder, LogFn log,
                       AutoUpdateTiming timing, TaskScope* owner = nullptr);
  // Cancels the background task (a download in progress is abandoned) and returns at once; a
  // later StartAutoUpdate starts a new one.
  void stopAutoUpdate();
  // Waits up to limit for the background task to have ended; true when it has (or never ran).
  // Not on `net`'s own thread.
  bool joinAutoUpdate(std::chrono::steady_clock::duration limit);

 private:
  void publish(std::shared_ptr<const RuleSet> set);
  // Update's blocking half: parse, check, write and publish downloaded lists.
  Result<bool> install(const std::string& domains, const std::string& ips, const std::string& folder);
  // The set a lookup reads: a thread keeps its own reference to the current set and takes a new
  // one only when the generation moved, so a lookup costs one atomic load, no lock, no count.
  const RuleSet& snapshot() const;

  std::vector<std::string> domainURLs_;
  std::vector<std::string> ipURLs_;
  std::atomic<std::shared_ptr<const RuleSet>> current_;
  // Unique across all Rules objects; 0 while the built-in set is in use.
  std::atomic<std::uint64_t> generation_{0};
  std::mutex updateMu_;
  // StartAutoUpdate is building the first set: lookups must not build the built-in one themselves.
  std::atomic<bool> loading_{false};
  // The background updater's scope, made by StartAutoUpdate.
  std::mutex updaterMu_;
  std::shared_ptr<TaskScope> updater_;
};

// The process's rules (sources from the build settings).
Rules& defaultRules();

// The built-in set, made once on first use from the lists compiled into the program.
std::shared_ptr<const RuleSet> builtin();

// Whether host is on the local network: loopback, private, link-local or unspecified addresses,
// "localhost", names ending in ".local" or ".localhost", and single-label names.
bool IsLAN(std::string_view host);

// Lookups and operations on defaultRules().
bool IsChineseHost(std::string_view host);
bool IsChineseDomain(std::string_view name);
bool IsChineseIP(std::string_view address);
bool isChineseIPv4(std::uint32_t v);
Info CurrentInfo();
Result<void> LoadCached(const std::string& folder);
Task<Result<bool>> Update(asio::thread_pool& pool, const UpdateContext& ctx, const std::string& folder);
// With the product's timing; log defaults to the process log.
void StartAutoUpdate(asio::any_io_executor net, asio::thread_pool& pool, std::string folder, LogFn log = nullptr,
                     TaskScope* owner = nullptr);
void stopAutoUpdate();

// For the control API's /v1/rules/update: runs Update with the given time-out; then the answer: {"ok": false, "msg",
// "rules"} or
// {"ok": true, "changed", "rules"}.
Task<Result<bool>> updateAsync(asio::thread_pool& pool, std::string folder, std::chrono::seconds timeout);
nlohmann::json updateAnswer(const Result<bool>& result);

// Whether folder's "china-domains.txt" was modified today (local date).
bool updatedToday(const std::string& folder);

// Pieces exposed for tests, the fuzzer and the benchmark.
namespace internal {
// Decompresses gzip data; data that is not gzip gives nothing, a damaged tail keeps what came out.
std::string gunzip(std::string_view gz);
// The compressed built-in lists as compiled in.
std::string_view builtinDomainsGz();
std::string_view builtinIPsGz();
// Writes bytes to path + ".tmp" (0644), flushes it to disk and renames it over path; on failure
// the temporary file is removed and path is left as it was.
Result<void> writeAtomic(const std::string& path, std::string_view bytes);
}  // namespace internal

}  // namespace varkel::china
