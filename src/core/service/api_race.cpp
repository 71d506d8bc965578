#include "core/service/api_race.h"

#include "core/account/acct_client.h"
#include "core/apibase/api_cache.h"
#include "core/apibase/race.h"
#include "core/service/service.h"
#include "lib/base/settings.h"

namespace varkel::service {
namespace {

// The race's view of the encrypted cache file.
class FileCache final : public apibase::RaceCache {
 public:
  FileCache(std::shared_ptr<apibase::APICacheFile> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  Result<std::string> load() override {
    auto r = file_->loadAPICache(path_);
    if (!r) return r.error();
    return *r ? (*r)->URL : std::string();
  }
  Error save(const std::string& base, const std::string& learnedFrom) override {
    return file_->saveAPICache(path_, base, learnedFrom);
  }

 private:
  std::shared_ptr<apibase::APICacheFile> file_;
  std::string path_;
};

// The store is shared, not borrowed: the write may finish after the caller has gone.
Task<void> saveQuietly(std::shared_ptr<config::ConfigStore> store) { (void)co_await store->saveConfig(); }

// A plain function, not a capturing lambda: the coroutine frame must own the refresher.
Task<void> firstRace(std::shared_ptr<apibase::ApiBaseRefresher> refresher) {
  (void)co_await refresher->refreshAPIBase("");
}

}  // namespace

void installAPIBaseRace(const std::shared_ptr<Control>& ctl) {
  std::weak_ptr<Control> weak = ctl;
  apibase::RaceDeps deps;
  deps.send = apibase::defaultRaceSend(ctl->rt.net().get_executor());
  std::string cachePath = apibase::apiCachePath(ctl->config->stateDir);
  if (auto file = std::dynamic_pointer_cast<apibase::APICacheFile>(config::apiCacheStore())) {
    static std::shared_ptr<apibase::RaceCache> keep;  // one per process, like the control record
    keep = std::make_shared<FileCache>(file, cachePath);
    deps.cache = keep.get();
  }
  deps.defaultConfigURL = settings::defaultConfigURL();
  deps.lambdaEndpoint = settings::lambdaEndpoint();
  deps.lambdaFunction = settings::lambdaFunction();
  apibase::ApiBaseTarget target;
  target.currentBase = [weak] {
    auto c = weak.lock();
    return c ? c->account->acctC->currentBase() : std::string();
  };
  target.setBase = [weak](const std::string& url) {
    if (auto c = weak.lock()) c->account->acctC->setBase(url);
  };
  target.saveAPIURL = [weak](const std::string& url) {
    auto c = weak.lock();
    if (!c) return;
    c->config->changeConfig([&url](config::Config& cfg) { cfg.APIURL = url; });
    c->scope->spawn(c->rt.net().get_executor(), saveQuietly(c->config));
  };
  target.onRoute = [weak](const std::string& line) {
    auto c = weak.lock();
    if (!c) return;
    std::lock_guard lk(c->apiMu);
    c->apiRoute = line;
  };
  auto refresher = std::make_shared<apibase::ApiBaseRefresher>(ctl->rt.net().get_executor(), std::move(deps),
                                                               std::move(target), cachePath);
  ctl->account->acctC->refresh = [refresher](std::string failed) {
    return refresher->refreshAPIBase(std::move(failed));
  };
  ctl->scope->spawn(ctl->rt.net().get_executor(), firstRace(refresher));
}

}  // namespace varkel::service
