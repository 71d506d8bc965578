// Finding the account backend's base: the configuration document is fetched over several lines at
// once (the cached base, the built-in configuration URL, the cloud function) and the first good
// answer names the base. Single-flight refreshes with a quiet period sit on top.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/http_client.h"
#include "lib/base/runtime.h"
#include "lib/base/sync.h"

namespace varkel::apibase {

inline constexpr std::chrono::milliseconds kDefaultRaceTimeout{8000};
inline constexpr std::chrono::milliseconds kLearnCheckTimeout{1500};
inline constexpr std::chrono::seconds kRaceQuietPeriod{30};
// A document answer is small; anything beyond this is refused rather than read whole.
inline constexpr std::size_t kRaceMaxBody = 1u << 20;
// Most bytes of a server's own text carried into an error.
inline constexpr std::size_t kRaceMaxEcho = 200;

struct ApiRaceOptions {
  std::string racer = "auto";
  std::chrono::milliseconds timeout = kDefaultRaceTimeout;
  bool noCache = false;
  std::string proxy;
  std::string cachePath;
  std::string fixedURL;
  bool verifyTLS = true;
};

ApiRaceOptions apiRaceOptionsFromEnv(std::string cachePath);

// Options of an HTTP client for race requests: no proxy from the environment, the given one when
// it parses, redirects returned rather than followed, bodies capped.
HttpClientOptions newRaceClient(std::string_view proxy, bool insecure, std::chrono::milliseconds timeout);

// Cancellation shared by every request of one race; setting the flag ends them early.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One HTTP exchange with a client built from the options. The only place a race request is sent.
using RaceSend = std::function<Task<Result<HttpResponse>>(HttpClientOptions, HttpRequest, CancelFlag)>;
// The production exchange: the event-driven client on ex's loop; a set flag ends the request.
RaceSend defaultRaceSend(asio::any_io_executor ex);

// The cache file's last good base, seen through what the race needs of it.
struct RaceCache {
  virtual ~RaceCache() = default;
  // The cached base ("" when none).
  virtual Result<std::string> load() = 0;
  virtual Error save(const std::string& base, const std::string& learnedFrom) = 0;
};

struct FetchResult {
  std::string data;
  std::chrono::nanoseconds elapsed{0};
  Error err;
};

struct RaceResult {
  std::string name;
  std::string data;
  std::chrono::nanoseconds elapsed{0};
  Error err;
};

Result<std::string> unwrapAny(std::string_view body);

Task<FetchResult> fetchGeneric(const RaceSend& send, HttpClientOptions client, std::string url, CancelFlag cancel);
Task<FetchResult> fetchLambda(const RaceSend& send, HttpClientOptions client, std::string endpoint,
                              std::string function, CancelFlag cancel);

// What a race needs beyond its options.
struct RaceDeps {
  RaceSend send;
  RaceCache* cache = nullptr;    // may be null: then no cache line and nothing saved
  std::string defaultConfigURL;  // the direct line
  std::string lambdaEndpoint;
  std::string lambdaFunction;
};

struct ApiOutcome {
  std::string base;
  std::string line;
};

// Each line's fetch, in order; tests may run their own.
struct RaceSource {
  std::string name;
  std::function<Task<FetchResult>(CancelFlag)> fn;
};

// The race proper over the given lines (first success wins, the others are cancelled).
// Returns the winner, or the "所有线路都失败了" error.
Task<Result<RaceResult>> raceLines(std::vector<RaceSource> lines, std::chrono::milliseconds deadline,
                                   CancelFlag cancel);

// The base a winning document leads to; an empty base when it names none and the line has none of
// its own. A learned base is adopted only after its own document answers within 1.5 s.
Task<ApiOutcome> settleWinner(RaceResult winner, const ApiRaceOptions& opts, const RaceDeps& deps,
                              std::string cachedURL);

struct ResolveResult {
  std::string base;
  std::string line;
  Error err;
};
Task<ResolveResult> resolveAPIBase(const ApiRaceOptions& opts, const RaceDeps& deps);

// The account client and settings as the refresher sees them.
struct ApiBaseTarget {
  std::function<std::string()> currentBase;
  std::function<void(const std::string&)> setBase;
  // Stores the new API URL in the running settings and saves them; may be empty.
  std::function<void(const std::string&)> saveAPIURL;
  // Told the route label of every successful race (shown as api_route); may be empty.
  std::function<void(const std::string&)> onRoute;
};

// runAPIRace and the single-flight refreshAPIBase. Lives as long as the process; one executor.
class ApiBaseRefresher {
 public:
  ApiBaseRefresher(asio::any_io_executor ex, RaceDeps deps, ApiBaseTarget target, std::string cachePath);

  Task<ApiOutcome> runAPIRace();
  // True when the account client's base now differs from failed.
  Task<bool> refreshAPIBase(std::string failed);

  std::string apiRoute() const;
  ApiOutcome apiLast() const;
  // Tests shorten the quiet period.
  void setQuietPeriod(std::chrono::steady_clock::duration d) { quiet_ = d; }

 private:
  asio::any_io_executor ex_;
  RaceDeps deps_;
  ApiBaseTarget target_;
  std::string cachePath_;
  std::chrono::steady_clock::duration quiet_ = kRaceQuietPeriod;

  mutable std::mutex apiMu_;
  // Fired when the race in flight ends; its waiters then read the outcome it left.
  SignalPtr apiInflight_;
  ApiOutcome apiLast_;
  std::chrono::steady_clock::time_point apiLastAt_{};
  bool raced_ = false;
  std::string apiRoute_;
};

}  // namespace varkel::apibase
