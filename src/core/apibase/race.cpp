#include "core/apibase/race.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>

#include "core/apibase/lambda.h"
#include "core/apibase/urls.h"
#include "lib/base/gofmt.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/task_scope.h"
#include "lib/base/text.h"

namespace varkel::apibase {
namespace {

using Clock = std::chrono::steady_clock;

// An unset variable and one set to nothing both come back as an empty string, so callers can't
// tell them apart.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// A server's text as an error carries it: cut short without splitting a UTF-8 sequence.
std::string echo(std::string_view s) {
  if (s.size() <= kRaceMaxEcho) return std::string(s);
  // s[n] is the first byte dropped. While it is a continuation byte the cut moves back, so a
  // three-byte character at 199 to 201 is dropped whole and n ends at 199.
  std::size_t n = kRaceMaxEcho;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return std::string(s.substr(0, n)) + "…";
}

// An elapsed time rounded to the nearest millisecond (a half rounds up), as the failure texts
// show it.
std::chrono::nanoseconds roundMs(std::chrono::nanoseconds d) {
  // Adding half a millisecond before the truncating division rounds halves up for non-negative
  // input: 1499999 ns gives 1 ms and 1500000 ns gives 2 ms.
  auto ms = (d.count() + 500000) / 1000000;
  return std::chrono::milliseconds(ms);
}

}  // namespace

ApiRaceOptions apiRaceOptionsFromEnv(std::string cachePath) {
  ApiRaceOptions o;
  std::string racer = trimSpace(envOr("VARKEL_API_RACER"));
  if (!racer.empty()) o.racer = racer;
  // Not trimmed: " 5" is not a number of seconds here.
  std::string t = envOr("VARKEL_API_TIMEOUT");
  if (!t.empty()) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(t.c_str(), &end, 10);
    bool digitsOnly = std::all_of(t.begin() + ((t[0] == '+' || t[0] == '-') ? 1 : 0), t.end(),
                                  [](char c) { return c >= '0' && c <= '9'; }) &&
                      t.size() > ((t[0] == '+' || t[0] == '-') ? 1u : 0u);
    if (digitsOnly && errno == 0 && end == t.c_str() + t.size() && v > 0 && v <= 24LL * 3600) {
      o.timeout = std::chrono::seconds(v);
    }
  }
  o.noCache = !envOr("VARKEL_API_NO_CACHE").empty();
  o.proxy = trimSpace(envOr("VARKEL_API_PROXY"));
  o.cachePath = std::move(cachePath);
  o.fixedURL = trimSpace(envOr("VARKEL_API_URL"));
  o.verifyTLS = envOr("VARKEL_API_SKIP_TLS").empty();
  return o;
}

HttpClientOptions newRaceClient(std::string_view proxy, bool insecure, std::chrono::milliseconds timeout) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.proxy = HttpClientOptions::Proxy::kNone;
  if (auto p = parseURL(proxy); p && !p->host.empty()) {
    o.proxy = HttpClientOptions::Proxy::kFixed;
    o.proxyURL = std::string(proxy);
  }
  o.verifyTLS = !insecure;
  o.followRedirects = false;
  o.maxBody = kRaceMaxBody;
  return o;
}

namespace {

// Ends when the race's flag is set. Polled: the flag is set from the collecting coroutine and the
// check costs nothing next to a request.
Task<void> waitCancelled(CancelFlag cancel) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  while (!cancel->load()) {
    // The pause bounds how late a set flag is noticed, about 5 ms, and gives the executor back to
    // the other coroutines between checks.
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
}

Task<Result<HttpResponse>> sendOnLoop(asio::any_io_executor ex, HttpClientOptions opts, HttpRequest req,
                                      CancelFlag cancel) {
  auto client = std::make_shared<HttpClient>(ex, std::move(opts));
  std::string what =
      fmt::format("{}{} {}", req.method.substr(0, 1), text::asciiLower(req.method.substr(1)), goQuote(req.url));
  if (!cancel) co_return co_await client->request(std::move(req));
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (client->request(std::move(req)) || waitCancelled(cancel));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return makeError(what + ": context canceled", ErrKind::kCanceled);
}

}  // namespace

RaceSend defaultRaceSend(asio::any_io_executor ex) {
  return
      [ex = std::move(ex)](HttpClientOptions opts, HttpRequest req, CancelFlag cancel) -> Task<Result<HttpResponse>> {
        return sendOnLoop(ex, std::move(opts), std::move(req), std::move(cancel));
      };
}

Result<std::string> unwrapAny(std::string_view body) {
  auto j = parseJSON(body);
  if (j && j->is_object()) {
    const json* code = findKey(*j, "code");
    const json* data = findKey(*j, "data");
    const json* msg = findKey(*j, "msg");
    if (code != nullptr && code->is_number_integer() && data != nullptr && msg != nullptr && msg->is_string()) {
      int64_t c = code->get<int64_t>();
      if (c != 0) {
        if (c == 200) return data->dump();
        return makeError(fmt::format("code {}: {}", c, echo(msg->get<std::string>())));
      }
    }
    const json* status = findKey(*j, "statusCode");
    const json* b = findKey(*j, "body");
    if (status != nullptr && status->is_number_integer() && b != nullptr && b->is_string() &&
        !b->get<std::string>().empty()) {
      int64_t s = status->get<int64_t>();
      if (s >= 200 && s <= 299) return b->get<std::string>();
      return makeError(fmt::format("Lambda response error: status {}: {}", s, echo(b->get<std::string>())));
    }
  }
  return std::string(body);
}

// A 200 answer's configuration document (plain, enveloped or a proxy answer), or why it is none.
static void takeDocument(FetchResult& out, std::string_view body) {
  auto doc = unwrapAny(body);
  if (doc) {
    out.data = std::move(*doc);
  } else {
    out.err = doc.error();
  }
}

Task<FetchResult> fetchGeneric(const RaceSend& send, HttpClientOptions client, std::string url, CancelFlag cancel) {
  auto start = Clock::now();
  FetchResult out;
  std::string current = trimSpace(url);
  for (int redirects = 0;;) {
    HttpRequest req;
    req.method = "GET";
    req.url = current;
    req.headers = {{"Accept", "application/json"}};
    auto resp = co_await send(client, std::move(req), cancel);
    if (!resp) {
      out.err = resp.error();
      break;
    }
    if (resp->status >= 300 && resp->status <= 399 && redirects < 3) {
      std::string loc = resp->header("location");
      std::optional<std::string> next;
      if (!loc.empty()) next = resolveReference(current, loc);
      if (next) {
        current = *next;
        redirects++;
        continue;
      }
    }
    if (resp->status == 200) {
      takeDocument(out, resp->body);
    } else {
      out.err = makeError(fmt::format("HTTP {}: {}", resp->status, echo(resp->body)));
    }
    break;
  }
  out.elapsed = Clock::now() - start;
  co_return out;
}

Task<FetchResult> fetchLambda(const RaceSend& send, HttpClientOptions client, std::string endpoint,
                              std::string function, CancelFlag cancel) {
  auto start = Clock::now();
  FetchResult out;
  auto finish = [&]() { out.elapsed = Clock::now() - start; };
  auto payload = buildLambdaEvent("GET", "/config", "", "");
  if (!payload) {
    out.err = payload.error();
    finish();
    co_return out;
  }
  HttpRequest req;
  req.method = "POST";
  req.url = lambdaInvokeURL(endpoint, function);
  auto headers = lambdaSign(req.url, *payload, std::chrono::system_clock::now());
  if (!headers) {
    out.err = headers.error();
    finish();
    co_return out;
  }
  req.headers = std::move(*headers);
  // The signature covers exactly these headers; keep libcurl from adding an Expect of its own.
  req.headers.emplace_back("Expect", "");
  req.body = std::move(*payload);
  auto resp = co_await send(client, std::move(req), cancel);
  if (!resp) {
    out.err = wrap("invoke Lambda failed: ", resp.error());
  } else if (std::string fe = resp->header("x-amz-function-error"); !fe.empty()) {
    out.err = makeError(fmt::format("Lambda function error ({}): {}", fe, echo(resp->body)));
  } else if (resp->status == 200) {
    takeDocument(out, resp->body);
  } else {
    out.err = makeError(fmt::format("Lambda Invoke HTTP error {}: {}", resp->status, echo(resp->body)));
  }
  finish();
  co_return out;
}

namespace {

// What the lines of one race share with the collector. Lines may finish after the collector has
// gone (its caller cancelled), so they hold it by shared_ptr.
struct RaceState {
  explicit RaceState(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  std::deque<RaceResult> arrived;
  std::size_t reported = 0;
  asio::steady_timer wake;
};

}  // namespace

Task<Result<RaceResult>> raceLines(std::vector<RaceSource> lines, std::chrono::milliseconds deadline,
                                   CancelFlag cancel) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState>(ex);
  const std::size_t n = lines.size();
  // The lines belong to this race: once it returns, those still out are cancelled.
  TaskScope lineTasks;
  for (auto& line : lines) {
    lineTasks.spawn(ex, [](RaceSource src, CancelFlag c, std::shared_ptr<RaceState> st) -> Task<void> {
      RaceResult r;
      r.name = src.name;
      try {
        FetchResult f = co_await src.fn(c);
        r.data = std::move(f.data);
        r.elapsed = f.elapsed;
        r.err = std::move(f.err);
      } catch (const std::exception& e) { r.err = makeError(e.what()); }
      // A line always reports, so the collector always completes.
      st->arrived.push_back(std::move(r));
      st->reported++;
      st->wake.cancel();
    }(std::move(line), cancel, state));
  }

  asio::steady_timer timeout(ex, deadline);
  bool deadlinePassed = false;
  timeout.async_wait([cancel, state, &deadlinePassed](const boost::system::error_code& ec) {
    if (ec) return;
    deadlinePassed = true;
    cancel->store(true);
    state->wake.cancel();
  });

  std::optional<RaceResult> winner;
  std::vector<std::string> failures;
  std::size_t taken = 0;
  struct Cleanup {
    asio::steady_timer& t;
    CancelFlag& c;
    ~Cleanup() {
      t.cancel();
      c->store(true);  // the race context ends whenever the race returns
    }
  } cleanup{timeout, cancel};
  while (taken < n) {
    while (!state->arrived.empty()) {
      RaceResult r = std::move(state->arrived.front());
      state->arrived.pop_front();
      taken++;
      if (!winner && !r.err) {
        winner = std::move(r);
        cancel->store(true);
      } else if (r.err || winner) {
        failures.push_back(fmt::format("{}(耗时 {}): {}", r.name, goDuration(roundMs(r.elapsed)),
                                       r.err ? r.err.text() : std::string("<nil>")));
      }
    }
    if (taken >= n) break;
    state->wake.expires_at(Clock::time_point::max());
    auto [ec] = co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return makeError("api race cancelled", ErrKind::kCanceled);
    }
  }
  (void)deadlinePassed;
  if (winner) co_return std::move(*winner);
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); i++) {
    if (i > 0) joined += "\n  - ";
    joined += failures[i];
  }
  co_return makeError("所有线路都失败了:\n  - " + joined);
}

Task<ApiOutcome> settleWinner(RaceResult winner, const ApiRaceOptions& opts, const RaceDeps& deps,
                              std::string cachedURL) {
  std::string ownBase, ownConfig;
  if (winner.name == "direct") {
    ownBase = urlSchemeHost(deps.defaultConfigURL);
    ownConfig = apiConfigURL(ownBase);
  } else if (winner.name.rfind("cache", 0) == 0) {
    ownBase = cachedURL;
    ownConfig = apiConfigURL(cachedURL);
  }
  auto saveCache = [&](const std::string& base) {
    if (opts.noCache || deps.cache == nullptr) return;
    if (Error e = deps.cache->save(base, winner.name); e) logf("api cache: 写入失败({})", e.text());
  };
  auto ownAnswer = [&]() {
    if (!ownBase.empty() && !equalURL(ownBase, cachedURL)) saveCache(ownBase);
    return ApiOutcome{ownBase, winner.name};
  };

  auto learned = parseFirstAPI(winner.data);
  if (!learned || equalURL(apiConfigURL(*learned), ownConfig)) co_return ownAnswer();

  auto lp = parseURL(*learned);
  // A document must not move sign-ins (and passwords) onto plain http on the network; only a
  // base on this machine may be plain.
  if (lp && lp->scheme == "http" && !isLocalURL(*learned)) {
    logf("api learn: {} 不是 https 且不在本机，拒绝使用，沿用 {} 的基址 {}", *learned, winner.name, ownBase);
    co_return ownAnswer();
  }

  auto check = newRaceClient(opts.proxy, !opts.verifyTLS, kLearnCheckTimeout);
  auto checkCancel = std::make_shared<std::atomic<bool>>(false);
  std::string learnedConfig = apiConfigURL(*learned);
  // A fresh bound, independent of the race's own deadline.
  std::vector<RaceSource> one;
  one.push_back(
      {winner.name, [&](CancelFlag c) { return fetchGeneric(deps.send, check, learnedConfig, std::move(c)); }});
  auto got = co_await raceLines(std::move(one), kLearnCheckTimeout, checkCancel);
  if (!got) {
    std::string why = got.error().text();
    const std::string prefix = "所有线路都失败了:\n  - ";
    if (why.rfind(prefix, 0) == 0) {
      why = why.substr(prefix.size());
      auto colon = why.find("): ");
      if (colon != std::string::npos) why = why.substr(colon + 3);
    }
    logf("api learn: {} 暂不可达({})，沿用 {} 的基址 {}", learnedConfig, why, winner.name, ownBase);
    co_return ownAnswer();
  }
  saveCache(*learned);
  std::string label = fmt::format("{}({}) ← 学自 {}", isLocalURL(*learned) ? "local-api" : "api",
                                  lp ? lp->host : std::string(), winner.name);
  co_return ApiOutcome{*learned, label};
}

Task<ResolveResult> resolveAPIBase(const ApiRaceOptions& opts, const RaceDeps& deps) {
  if (!opts.fixedURL.empty()) {
    std::string u = trimRightSlashes(opts.fixedURL);
    if (validURL(u)) co_return ResolveResult{apiURLToBase(u), "fixed", Error()};
    co_return ResolveResult{
        "", "fixed", makeError(fmt::format("VARKEL_API_URL 不是合法的 http/https URL: {}", goQuote(opts.fixedURL)))};
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto verifying = newRaceClient(opts.proxy, false, opts.timeout);
  auto direct = newRaceClient(opts.proxy, !opts.verifyTLS, opts.timeout);

  std::string cachedURL;
  if (!opts.noCache && deps.cache != nullptr) {
    auto c = deps.cache->load();
    if (!c) {
      logf("api cache: {}，忽略缓存", c.error().text());
    } else {
      cachedURL = *c;
    }
  }
  std::vector<RaceSource> lines;
  if (!cachedURL.empty()) {
    std::string url = apiConfigURL(cachedURL);
    lines.push_back({fmt::format("cache{}", shortHost(cachedURL)), [&deps, verifying, url](CancelFlag c) {
                       return fetchGeneric(deps.send, verifying, url, std::move(c));
                     }});
  }
  lines.push_back({"direct", [&deps, direct](CancelFlag c) {
                     return fetchGeneric(deps.send, direct, deps.defaultConfigURL, std::move(c));
                   }});
  lines.push_back({"lambda", [&deps, verifying](CancelFlag c) {
                     return fetchLambda(deps.send, verifying, deps.lambdaEndpoint, deps.lambdaFunction, std::move(c));
                   }});

  std::string racer = text::asciiLower(opts.racer);
  if (racer == "direct" || racer == "lambda" || racer == "cache") {
    auto it =
        std::find_if(lines.begin(), lines.end(), [&](const RaceSource& l) { return l.name.rfind(racer, 0) == 0; });
    if (it == lines.end()) {
      co_return ResolveResult{"", racer, makeError(fmt::format("线路 {} 不可用（没有缓存时无 cache 线路）", racer))};
    }
    std::vector<RaceSource> one;
    one.push_back(std::move(*it));
    std::string name = one.front().name;
    FetchResult f = co_await one.front().fn(cancel);
    cancel->store(true);
    if (f.err) co_return ResolveResult{"", name, f.err};
    // Named, not a temporary: GCC 12 mishandles temporaries passed into coroutine calls.
    RaceResult won{name, std::move(f.data), f.elapsed, Error()};
    auto settled = co_await settleWinner(std::move(won), opts, deps, cachedURL);
    if (settled.base.empty()) {
      co_return ResolveResult{"", name, makeError(fmt::format("线路 {} 的数据里没有可用的 api 字段", name))};
    }
    co_return ResolveResult{settled.base, settled.line, Error()};
  }

  auto won = co_await raceLines(std::move(lines), opts.timeout, cancel);
  if (!won) co_return ResolveResult{"", "", won.error()};
  std::string name = won->name;
  auto settled = co_await settleWinner(std::move(*won), opts, deps, cachedURL);
  if (settled.base.empty()) {
    co_return ResolveResult{"", name, makeError(fmt::format("线路 {} 的数据里没有可用的 api 字段", name))};
  }
  co_return ResolveResult{settled.base, settled.line, Error()};
}

ApiBaseRefresher::ApiBaseRefresher(asio::any_io_executor ex, RaceDeps deps, ApiBaseTarget target, std::string cachePath)
    : ex_(std::move(ex)), deps_(std::move(deps)), target_(std::move(target)), cachePath_(std::move(cachePath)) {}

std::string ApiBaseRefresher::apiRoute() const {
  std::lock_guard lk(apiMu_);
  return apiRoute_;
}

ApiOutcome ApiBaseRefresher::apiLast() const {
  std::lock_guard lk(apiMu_);
  return apiLast_;
}

Task<ApiOutcome> ApiBaseRefresher::runAPIRace() {
  ApiRaceOptions opts = apiRaceOptionsFromEnv(cachePath_);
  ResolveResult r = co_await resolveAPIBase(opts, deps_);
  std::string current = target_.currentBase ? target_.currentBase() : std::string();
  if (r.err) {
    logf("api 竞速失败，沿用当前地址 {}: {}", current, r.err.text());
    co_return ApiOutcome{};
  }
  std::string effective = apiBaseToURL(r.base);
  bool changed = !equalURL(effective, current);
  if (changed) {
    if (target_.setBase) target_.setBase(effective);
    if (target_.saveAPIURL) target_.saveAPIURL(effective);
  }
  {
    std::lock_guard lk(apiMu_);
    apiRoute_ = r.line;
  }
  if (target_.onRoute) target_.onRoute(r.line);
  logf("api route: source={} learned={} effective={} changed={}", r.line, r.base, effective, goBool(changed));
  co_return ApiOutcome{r.base, r.line};
}

Task<bool> ApiBaseRefresher::refreshAPIBase(std::string failed) {
  SignalPtr waitOn;
  SignalPtr mine;
  {
    std::lock_guard lk(apiMu_);
    if (apiInflight_) {
      waitOn = apiInflight_;
    } else if (!raced_ || Clock::now() - apiLastAt_ >= quiet_) {
      mine = std::make_shared<Signal>();
      apiInflight_ = mine;
    }
  }
  if (waitOn) {
    // One wait rather than wait(): a caller cancelled while it waits stops waiting.
    (void)co_await waitOn->waitFor(Clock::duration::max());
  } else if (mine) {
    // Whatever ends the race (its result, an exception, the caller's cancellation), the waiters
    // are released and the next failure may race again after the quiet period.
    struct Release {
      ApiBaseRefresher* self;
      SignalPtr sig;
      ApiOutcome outcome;
      ~Release() {
        {
          std::lock_guard lk(self->apiMu_);
          self->apiInflight_.reset();
          self->apiLast_ = outcome;
          self->apiLastAt_ = Clock::now();
          self->raced_ = true;
        }
        sig->fire();
      }
    } release{this, mine, {}};
    release.outcome = co_await runAPIRace();
  }
  std::string current = target_.currentBase ? target_.currentBase() : std::string();
  co_return !equalURL(current, failed);
}

}  // namespace varkel::apibase
