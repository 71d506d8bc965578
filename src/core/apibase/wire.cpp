#include "core/apibase/wire.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/account/acct_client.h"
#include "core/apibase/api_cache.h"
#include "core/apibase/race.h"
#include "core/control/control_server.h"
#include "core/control/service.h"
#include "core/update/update.h"
#include "lib/base/settings.h"
#include "platform/open_browser.h"

namespace varkel::apibase {
namespace {

// The race's view of the encrypted cache file.
class FileCache final : public RaceCache {
 public:
  FileCache(std::shared_ptr<core::APICacheFile> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  Result<std::string> load() override {
    auto r = file_->loadAPICache(path_);
    if (!r) return r.error();
    return *r ? (*r)->URL : std::string();
  }
  Error save(const std::string& base, const std::string& learned_from) override {
    return file_->saveAPICache(path_, base, learned_from);
  }

 private:
  std::shared_ptr<core::APICacheFile> file_;
  std::string path_;
};

Task<Result<update::serverVersion>> fetchServerVersion(std::shared_ptr<core::Control> ctl) {
  core::AcctRequest req;
  req.method = "GET";
  req.path = "config";
  core::AcctResult r = co_await ctl->acctC->call(std::move(req));
  if (r.err) co_return r.err;
  if (r.code != 200) co_return make_error(r.msg);
  co_return update::serverVersionFromJSON(r.data);
}

// The launcher forks and waits for its short-lived child: kept off the network loop. The job
// reads the URL through a pointer into this frame: GCC 12 destroys a job's by-value captures
// twice here.
Task<Error> openOnPool(std::shared_ptr<core::Control> ctl, std::string url) {
  const std::string* u = &url;
  co_return co_await run_blocking(ctl->rt.blocking(), [u]() { return platform::openBrowser(*u); });
}

Task<void> updateCheckHandler(std::shared_ptr<core::Control> ctl, core::ControlRequest&, core::ControlResponse& resp) {
  auto v = co_await fetchServerVersion(ctl);
  core::writeJSON(resp, update::updateCheck(v, update::currentVersion()));
}

// Opens url (already checked) when the answer says so: the answer functions are pure, so the
// opening is done first through a recording opener and then for real.
Task<void> openingHandler(std::shared_ptr<core::Control> ctl, core::ControlResponse& resp, bool site) {
  auto v = co_await fetchServerVersion(ctl);
  std::string wanted;
  auto record = [&wanted](const std::string& u) {
    wanted = u;
    return Error();
  };
  json answer = site ? update::openSite(v, record) : update::updateDownload(v, record);
  if (!wanted.empty()) {
    Error e = co_await openOnPool(ctl, wanted);
    auto result = [&e](const std::string&) { return e; };
    answer = site ? update::openSite(v, result) : update::updateDownload(v, result);
  }
  core::writeJSON(resp, answer);
}

// A plain function, not a capturing lambda: the coroutine frame must own the refresher.
Task<void> firstRace(std::shared_ptr<ApiBaseRefresher> refresher) { (void)co_await refresher->refreshAPIBase(""); }

}  // namespace

void installAPIBaseRace(std::shared_ptr<core::Control> ctl) {
  std::weak_ptr<core::Control> weak = ctl;
  RaceDeps deps;
  deps.send = defaultRaceSend(ctl->rt.net().get_executor());
  std::string cachePath = core::apiCachePath(ctl->stateDir);
  if (auto file = std::dynamic_pointer_cast<core::APICacheFile>(core::apiCacheStore())) {
    static std::shared_ptr<RaceCache> keep;  // one per process, like the control record
    keep = std::make_shared<FileCache>(file, cachePath);
    deps.cache = keep.get();
  }
  deps.default_config_url = settings::default_config_url();
  deps.lambda_endpoint = settings::lambda_endpoint();
  deps.lambda_function = settings::lambda_function();
  ApiBaseTarget target;
  target.currentBase = [weak] {
    auto c = weak.lock();
    return c ? c->acctC->currentBase() : std::string();
  };
  target.setBase = [weak](const std::string& url) {
    if (auto c = weak.lock()) c->acctC->setBase(url);
  };
  target.saveAPIURL = [weak](const std::string& url) {
    auto c = weak.lock();
    if (!c) return;
    c->changeConfig([&url](core::Config& cfg) { cfg.APIURL = url; });
    asio::co_spawn(c->rt.net(), c->saveConfig(), asio::detached);
  };
  target.onRoute = [weak](const std::string& line) {
    auto c = weak.lock();
    if (!c) return;
    std::lock_guard lk(c->apiMu);
    c->apiRoute = line;
  };
  auto refresher =
      std::make_shared<ApiBaseRefresher>(ctl->rt.net().get_executor(), std::move(deps), std::move(target), cachePath);
  ctl->acctC->refresh = [refresher](std::string failed) { return refresher->refreshAPIBase(std::move(failed)); };
  asio::co_spawn(ctl->rt.net(), firstRace(refresher), asio::detached);
}

void addUpdateRoutes(core::ControlMux& mux, std::shared_ptr<core::Control> ctl) {
  mux.handle("/v1/update/check", [ctl](core::ControlRequest& req, core::ControlResponse& resp) {
    return updateCheckHandler(ctl, req, resp);
  });
  mux.handle("/v1/update/download",
             [ctl](core::ControlRequest&, core::ControlResponse& resp) { return openingHandler(ctl, resp, false); });
  mux.handle("/v1/open_site",
             [ctl](core::ControlRequest&, core::ControlResponse& resp) { return openingHandler(ctl, resp, true); });
}

}  // namespace varkel::apibase
