#include "core/config/config_store.h"

#include "lib/base/log.h"

namespace varkel::config {

ConfigStore::ConfigStore(Runtime& rt_, std::string cfgPath_, std::string stateDir_, Config cfg)
    : rt(rt_), cfgPath(std::move(cfgPath_)), stateDir(std::move(stateDir_)), cfg_(std::move(cfg)) {}

Config ConfigStore::currentConfig() const {
  std::lock_guard lk(cfgMu_);
  return cfg_;
}

Error ConfigStore::saveConfigNow() {
  if (leaveFile) {
    Error err("config file " + cfgPath + " could not be read at start; it is left as it is");
    logf("save config {}: {}", cfgPath, err.text());
    return err;
  }
  std::string text;
  Config snapshot;
  uint64_t seq;
  {
    std::lock_guard lk(cfgMu_);
    text = encodeConfig(cfg_);
    snapshot = cfg_;
    seq = ++encodedSeq_;
  }
  std::lock_guard lk(fileMu_);
  // Another save encoded a newer state and has written it already.
  if (seq < writtenSeq_) return Error();
  writtenSeq_ = seq;
  // The running copy stays authoritative; the next save retries.
  Error err = writeFileAtomic(cfgPath, text);
  if (err) logf("save config {}: {}", cfgPath, err.text());
  if (Error cache = apiCacheStore()->saveState(stateDir, snapshot))
    logf("api cache: state write failed: {}", cache.text());
  return err;
}

Task<Error> ConfigStore::saveConfig() {
  // runBlocking's frame destroys its function object twice under GCC 12, so the function object
  // holds only a plain pointer; `keep` holds the store alive until the write is over.
  auto keep = shared_from_this();
  ConfigStore* self = this;
  co_return co_await runBlocking(rt.blocking(), [self] { return self->saveConfigNow(); });
}

}  // namespace varkel::config
