// The rules in use, the cached files, downloads and the background updater.
#include "lib/china/china.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "lib/base/file_io.h"
#ifdef _WIN32
#include <windows.h>

#include "lib/base/win_text.h"
#endif
#include "lib/base/http_client.h"
#include "lib/base/log.h"
#include "lib/base/runtime.h"
#include "lib/base/settings.h"

namespace varkel::china {

namespace {

using namespace std::chrono_literals;

// Per request; the caller's context may cut it shorter.
constexpr auto kRequestTimeout = 60s;
// Setting up a download connection (TCP and TLS handshake) may take this long.
constexpr auto kHandshakeTimeout = 10s;
// A longer body fails the request instead of being stored cut short.
constexpr std::size_t kMaxBody = 16u << 20;

// Error texts of file operations in the usual form: "open /x/y.tmp: permission denied".
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error osError(std::string_view op, const std::string& path, int e) {
  return Error(std::string(op) + " " + path + ": " + errnoText(e));
}

std::string join(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

Result<std::string> readFile(const std::string& path) {
#ifdef _WIN32
  auto r = base::fileio::readWholeFile(path);
  if (r.ok()) return std::move(r.data);
  return osError(r.failedAtOpen ? "open" : "read", path, r.err);
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, std::size_t{64} * 1024> buf;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return osError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
#endif
}

std::optional<SystemTime> modTime(const std::string& path) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(base::win::widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // FILETIME counts 100 ns steps since 1601-01-01, 11644473600 s before the Unix epoch.
  uint64_t ticks = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  auto sinceUnix = std::chrono::nanoseconds((ticks - 116444736000000000ULL) * 100);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(sinceUnix));
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
#endif
}

// Like mkdir -p with mode 0755.
Result<void> mkdirAll(const std::string& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", folder, ENOTDIR);
  }
#ifdef _WIN32
  std::size_t slash = folder.find_last_of("/\\");
  while (slash != std::string::npos && slash > 0 && (folder[slash - 1] == '/' || folder[slash - 1] == '\\')) slash--;
  // "C:" is a drive, not a folder to make.
  if (slash == 2 && folder[1] == ':') slash = std::string::npos;
#else
  std::size_t slash = folder.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && folder[slash - 1] == '/') slash--;
#endif
  if (slash != std::string::npos && slash > 0) {
    auto r = mkdirAll(folder.substr(0, slash));
    if (!r) return r;
  }
#ifdef _WIN32
  if (::_wmkdir(base::win::widen(folder).c_str()) != 0 && errno != EEXIST) return osError("mkdir", folder, errno);
#else
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", folder, errno);
#endif
  return {};
}

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// The first source that answers 200 gives the body; otherwise the last failure.
Task<Result<std::string>> fetchFirst(const UpdateContext& ctx, const std::vector<std::string>& urls) {
  auto ex = co_await asio::this_coro::executor;
  Error last("no download sources");
  for (const auto& url : urls) {
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
    if (ctx.cancel && ctx.cancel->load()) {
      last = Error("Get \"" + url + "\": context canceled", ErrKind::kCanceled);
      continue;
    }
    if (ctx.deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        last = Error("Get \"" + url + "\": context deadline exceeded", ErrKind::kTimeout);
        continue;
      }
      timeout = std::min(timeout, left);
    }
    HttpClientOptions opts;
    opts.timeout = timeout;
    opts.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeTimeout);
    opts.maxBody = kMaxBody;
    opts.userAgent = "varkel-client";
    HttpClient client(ex, opts);
    HttpRequest req;
    req.url = url;
    auto resp = co_await client.request(std::move(req));
    if (!resp) {
      last = resp.error();
      continue;
    }
    if (resp->status == 200) co_return std::move(resp->body);
    last = Error(fmt::format("{}: HTTP {} <nil>", url, resp->status));
  }
  co_return last;
}

// "2006-01-02 15:04" in the time's own zone.
std::string shortTime(const Info& info) {
  if (!info.updatedAt) return "0001-01-01 00:00";
  std::time_t t = std::chrono::system_clock::to_time_t(*info.updatedAt);
  std::tm tm{};
  if (info.localTime) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M", &tm);
  return buf;
}

Task<void> autoUpdateLoop(Rules* rules, asio::thread_pool* pool, std::string folder, LogFn log,
                          AutoUpdateTiming timing) {
  if (!co_await sleepFor(timing.firstDelay)) co_return;
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    UpdateContext ctx(timing.updateTimeout);
    // The job captures only pointers into this frame, which outlives it, so the job owns nothing
    // (GCC 12 has destroyed owning captures of coroutine arguments twice).
    const std::string* dir = &folder;
    const UpdateContext* c = &ctx;
    bool today = co_await runBlocking(*pool, [dir] { return updatedToday(*dir); });
    std::optional<Result<bool>> r;
    if (!today) r = co_await rules->Update(*pool, *c, *dir);
    // Stopped during the update: its failure is the stop, not news.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (r) {
      if (!r->ok()) {
        log("china rules: update failed: " + r->error().text());
      } else {
        Info info = rules->CurrentInfo();
        log(fmt::format("china rules: updated (changed={}, {} domains, {} IP ranges)", r->value() ? "true" : "false",
                        info.domains, info.ipRanges));
      }
    }
    // A ticker: a slow update drops the ticks it missed rather than firing them in a burst.
    auto now = std::chrono::steady_clock::now();
    do { next += timing.interval; } while (next <= now);
    ticker.expires_at(next);
    boost::system::error_code ec;
    co_await ticker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

// ---- Info ----

std::string formatRFC3339(const std::optional<SystemTime>& t, bool localTime) {
  if (!t) return "0001-01-01T00:00:00Z";
  auto since = t->time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  long offset = 0;
  if (localTime) {
    localtime_r(&tt, &tm);
#ifdef _WIN32
    // No tm_gmtoff here: the offset is the local calendar time read back as if it were UTC.
    std::tm copy = tm;
    offset = static_cast<long>(::_mkgmtime(&copy) - tt);
#else
    offset = tm.tm_gmtoff;
#endif
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    char sign = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

nlohmann::json infoJSON(const Info& info) {
  nlohmann::json j;
  j["domains"] = info.domains;
  j["ip_ranges"] = info.ipRanges;
  j["source"] = info.source;
  j["updated_at"] = formatRFC3339(info.updatedAt, info.localTime);
  return j;
}

// ---- options ----

UpdateContext::UpdateContext() : cancel(std::make_shared<std::atomic<bool>>(false)) {}

UpdateContext::UpdateContext(std::chrono::steady_clock::duration timeout)
    : cancel(std::make_shared<std::atomic<bool>>(false)), deadline(std::chrono::steady_clock::now() + timeout) {}

AutoUpdateTiming::AutoUpdateTiming() : firstDelay(20s), interval(1h), updateTimeout(180s) {}

AutoUpdateTiming::AutoUpdateTiming(std::chrono::steady_clock::duration firstDelay,
                                   std::chrono::steady_clock::duration interval,
                                   std::chrono::steady_clock::duration updateTimeout)
    : firstDelay(firstDelay), interval(interval), updateTimeout(updateTimeout) {}

// ---- the built-in set ----

std::shared_ptr<const RuleSet> builtin() {
  // Made once, then kept for the life of the process (lookups may run until the very end).
  static const auto* set = [] {
    auto rs =
        RuleSet::parse(internal::gunzip(internal::builtinDomainsGz()), internal::gunzip(internal::builtinIPsGz()));
    rs->setOrigin("builtin", SystemTime(std::chrono::duration_cast<SystemTime::duration>(kBuiltinDate)), false);
    return new std::shared_ptr<const RuleSet>(std::move(rs));
  }();
  return *set;
}

namespace {
const RuleSet* builtinPtr() {
  static const RuleSet* p = builtin().get();
  return p;
}

// What lookups read while the first set is still being built off the start-up path: no rules,
// so nothing counts as Chinese and every such destination takes the tunnel.
const std::shared_ptr<const RuleSet>& notReadySet() {
  static const auto* set = [] {
    auto rs = RuleSet::parse("", "");
    rs->setOrigin("builtin", SystemTime(std::chrono::duration_cast<SystemTime::duration>(kBuiltinDate)), false);
    return new std::shared_ptr<const RuleSet>(std::move(rs));
  }();
  return *set;
}
}  // namespace

// ---- Rules ----

Rules::Rules() : Rules(settings::rulesDomainURLs(), settings::rulesIPURLs()) {}

Rules::Rules(std::vector<std::string> domainURLs, std::vector<std::string> ipURLs)
    : domainURLs_(std::move(domainURLs)), ipURLs_(std::move(ipURLs)) {}

namespace {
std::atomic<std::uint64_t> gNextGeneration{1};
}  // namespace

void Rules::publish(std::shared_ptr<const RuleSet> set) {
  // The set first, then its generation: a reader that sees the new generation finds the new set.
  current_.store(std::move(set), std::memory_order_release);
  generation_.store(gNextGeneration.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

std::shared_ptr<const RuleSet> Rules::current() const {
  auto cur = current_.load(std::memory_order_acquire);
  if (cur) return cur;
  return loading_.load(std::memory_order_acquire) ? notReadySet() : builtin();
}

bool Rules::ready() const {
  return generation_.load(std::memory_order_acquire) != 0 || !loading_.load(std::memory_order_acquire);
}

Info Rules::CurrentInfo() const { return current()->info(); }

const RuleSet& Rules::snapshot() const {
  std::uint64_t gen = generation_.load(std::memory_order_acquire);
  if (gen == 0) return loading_.load(std::memory_order_acquire) ? *notReadySet() : *builtinPtr();
  // One cached set per thread. A replaced set lives on until each thread that used it looks
  // something up again (or ends): at most one old set per thread.
  struct Cache {
    std::uint64_t generation = 0;
    std::shared_ptr<const RuleSet> set;
  };
  thread_local Cache cache;
  if (cache.generation != gen) {
    cache.set = current_.load(std::memory_order_acquire);
    cache.generation = gen;
  }
  return *cache.set;
}

bool Rules::IsChineseHost(std::string_view host) const { return snapshot().IsChineseHost(host); }
bool Rules::IsChineseDomain(std::string_view name) const { return snapshot().IsChineseDomain(name); }
bool Rules::IsChineseIP(std::string_view address) const { return snapshot().IsChineseIP(address); }
bool Rules::isChineseIPv4(std::uint32_t v) const { return snapshot().isChineseIPv4(v); }

Result<void> Rules::LoadCached(const std::string& folder) {
  std::string dpath = join(folder, kDomainsFile);
  auto domains = readFile(dpath);
  auto ips = readFile(join(folder, kIPsFile));
  if (!domains || !ips) return Error("china: no cached rules");
  auto rs = RuleSet::parse(*domains, *ips);
  const Info& in = rs->info();
  if (in.domains < kMinDomainRules || in.ipRanges < kMinIPRanges) {
    return Error(fmt::format("china: cached rules look truncated ({} domains, {} ranges)", in.domains, in.ipRanges));
  }
  rs->setOrigin("downloaded", modTime(dpath), true);
  publish(std::move(rs));
  return {};
}

Task<Result<bool>> Rules::Update(asio::thread_pool& pool, const UpdateContext& ctx, const std::string& folder) {
  auto domains = co_await fetchFirst(ctx, domainURLs_);
  if (!domains) co_return wrap("china: download domains: ", domains.error());
  auto ips = co_await fetchFirst(ctx, ipURLs_);
  if (!ips) co_return wrap("china: download IPs: ", ips.error());
  // Pointers only, into this frame (see autoUpdateLoop).
  const std::string* d = &*domains;
  const std::string* i = &*ips;
  const std::string* f = &folder;
  co_return co_await runBlocking(pool, [this, d, i, f] { return install(*d, *i, *f); });
}

Result<bool> Rules::install(const std::string& domains, const std::string& ips, const std::string& folder) {
  std::lock_guard<std::mutex> lock(updateMu_);
  auto rs = RuleSet::parse(domains, ips);
  const Info& in = rs->info();
  if (in.domains < kMinDomainRules || in.ipRanges < kMinIPRanges) {
    return Error(fmt::format("china: downloaded rules look wrong ({} domains, {} ranges), keeping current", in.domains,
                             in.ipRanges));
  }
  if (auto r = mkdirAll(folder); !r) return r.error();

  std::string dpath = join(folder, kDomainsFile);
  std::string ipath = join(folder, kIPsFile);
  // What is on disk now; a missing or unreadable file counts as empty.
  auto oldDomains = readFile(dpath);
  auto oldIPs = readFile(ipath);
  bool domainsChanged = sha256(oldDomains ? *oldDomains : std::string()) != sha256(domains);
  bool ipsChanged = sha256(oldIPs ? *oldIPs : std::string()) != sha256(ips);

  // An unchanged file is not rewritten, only touched: its time records the successful download,
  // which both the once-a-day check and the shown update time read.
  auto store = [](const std::string& path, const std::string& bytes, bool changed) -> Result<void> {
    if (changed) return internal::writeAtomic(path, bytes);
#ifdef _WIN32
    HANDLE h = ::CreateFileW(base::win::widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return osError("chtimes", path, base::win::errnoFromWin32(::GetLastError()));
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    BOOL ok = ::SetFileTime(h, nullptr, nullptr, &now);
    DWORD code = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) return osError("chtimes", path, base::win::errnoFromWin32(code));
#else
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) return osError("chtimes", path, errno);
#endif
    return {};
  };
  if (auto r = store(dpath, domains, domainsChanged); !r) return r.error();
  if (auto r = store(ipath, ips, ipsChanged); !r) return r.error();

  rs->setOrigin("downloaded", std::chrono::system_clock::now(), true);
  publish(std::move(rs));
  return domainsChanged || ipsChanged;
}

void Rules::StartAutoUpdate(asio::any_io_executor net, asio::thread_pool& pool, std::string folder, LogFn log,
                            AutoUpdateTiming timing, TaskScope* owner) {
  if (!log) log = [](std::string_view line) { logLine(line); };
  // Building a set takes a few hundred milliseconds (decompressing and compiling the lists): it
  // happens on the pool, so the caller (the start-up path) does not wait for it. Meanwhile
  // lookups find no rules and send everything to the tunnel, the side that never leaks.
  if (!ready()) return;  // already loading
  if (current_.load(std::memory_order_acquire) == nullptr) loading_.store(true, std::memory_order_release);
  // Made here, before the pool job, so that a stop right after this call already reaches it.
  std::shared_ptr<TaskScope> scope;
  {
    std::lock_guard<std::mutex> lock(updaterMu_);
    if (!updater_ || updater_->cancelled()) {
      updater_ = owner ? std::make_shared<TaskScope>(*owner) : std::make_shared<TaskScope>();
    }
    scope = updater_;
  }
  asio::post(pool, [this, net = std::move(net), pool = &pool, folder = std::move(folder), log = std::move(log), timing,
                    scope = std::move(scope)]() mutable {
    Info info;
    bool downloaded = false;
    {
      // An update finishing meanwhile is newer than what is loaded here, and stays.
      std::lock_guard<std::mutex> lock(updateMu_);
      downloaded = LoadCached(folder).ok();
      if (!downloaded && current_.load(std::memory_order_acquire) == nullptr) publish(builtin());
      loading_.store(false, std::memory_order_release);
      info = CurrentInfo();
    }
    if (!downloaded) {
      log(fmt::format("china rules: using built-in lists ({} domains, {} IP ranges)", info.domains, info.ipRanges));
    } else {
      log(fmt::format("china rules: using downloaded lists ({} domains, {} IP ranges, {})", info.domains, info.ipRanges,
                      shortTime(info)));
    }
    scope->spawn(net, autoUpdateLoop(this, pool, std::move(folder), std::move(log), timing));
  });
}

void Rules::stopAutoUpdate() {
  std::lock_guard<std::mutex> lock(updaterMu_);
  if (updater_) updater_->cancel();
}

bool Rules::joinAutoUpdate(std::chrono::steady_clock::duration limit) {
  std::shared_ptr<TaskScope> scope;
  {
    std::lock_guard<std::mutex> lock(updaterMu_);
    scope = updater_;
  }
  return !scope || scope->joinFor(limit);
}

// ---- the process's rules ----

Rules& defaultRules() {
  // Never destroyed: lookups may still run while the process ends.
  static Rules* rules = new Rules();
  return *rules;
}

bool IsChineseHost(std::string_view host) { return defaultRules().IsChineseHost(host); }
bool IsChineseDomain(std::string_view name) { return defaultRules().IsChineseDomain(name); }
bool IsChineseIP(std::string_view address) { return defaultRules().IsChineseIP(address); }
bool isChineseIPv4(std::uint32_t v) { return defaultRules().isChineseIPv4(v); }
Info CurrentInfo() { return defaultRules().CurrentInfo(); }
Result<void> LoadCached(const std::string& folder) { return defaultRules().LoadCached(folder); }
Task<Result<bool>> Update(asio::thread_pool& pool, const UpdateContext& ctx, const std::string& folder) {
  return defaultRules().Update(pool, ctx, folder);
}

void StartAutoUpdate(asio::any_io_executor net, asio::thread_pool& pool, std::string folder, LogFn log,
                     TaskScope* owner) {
  AutoUpdateTiming timing;
  defaultRules().StartAutoUpdate(std::move(net), pool, std::move(folder), std::move(log), timing, owner);
}

void stopAutoUpdate() { defaultRules().stopAutoUpdate(); }

Task<Result<bool>> updateAsync(asio::thread_pool& pool, std::string folder, std::chrono::seconds timeout) {
  UpdateContext ctx(timeout);
  co_return co_await defaultRules().Update(pool, ctx, folder);
}

nlohmann::json updateAnswer(const Result<bool>& result) {
  nlohmann::json j;
  if (!result.ok()) {
    j["ok"] = false;
    j["msg"] = result.error().text();
  } else {
    j["ok"] = true;
    j["changed"] = result.value();
  }
  j["rules"] = infoJSON(CurrentInfo());
  return j;
}

bool updatedToday(const std::string& folder) {
  auto t = modTime(join(folder, kDomainsFile));
  if (!t) return false;
  std::time_t ft = std::chrono::system_clock::to_time_t(*t);
  std::time_t now = std::time(nullptr);
  std::tm a{}, b{};
  localtime_r(&ft, &a);
  localtime_r(&now, &b);
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

namespace internal {

Result<void> writeAtomic(const std::string& path, std::string_view bytes) {
  fileio::WriteOptions opts;
  opts.temp = path + ".tmp";
  opts.mode = 0644;
  opts.exactMode = false;
  // An elevated run writes into the user's state folder: the lists stay the folder owner's, so
  // the next unelevated run can replace them.
  opts.owner = fileio::Owner::kFolderOwnerIfRoot;
  auto res = fileio::writeFileAtomic(path, bytes, opts);
  switch (res.failed) {
    case fileio::WriteStep::kNone: return {};
    case fileio::WriteStep::kCreate: return osError("open", res.temp, res.err);
    case fileio::WriteStep::kChown: return osError("chown", res.temp, res.err);
    case fileio::WriteStep::kWrite: return osError("write", res.temp, res.err);
    case fileio::WriteStep::kSync: return osError("sync", res.temp, res.err);
    case fileio::WriteStep::kClose: return osError("close", res.temp, res.err);
    default: return Error("rename " + res.temp + " " + path + ": " + errnoText(res.err));
  }
}

}  // namespace internal

}  // namespace varkel::china
