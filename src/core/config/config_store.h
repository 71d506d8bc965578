// The configuration store: the running Config of the service, the file it came from, and the one
// way to change and save it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/config/config.h"
#include "lib/base/error.h"
#include "lib/base/runtime.h"

namespace varkel::config {

// The running Config is guarded by the configuration lock: every change goes through
// changeConfig, every read through currentConfig (a whole copy, never a half-changed record).
// saveConfig encodes the record under that lock and writes the file afterwards on the blocking
// pool, so the lock is never held across I/O; writes are serialised and a write never replaces
// the file with an older state than the one already written.
class ConfigStore : public std::enable_shared_from_this<ConfigStore> {
 public:
  ConfigStore(Runtime& rt, std::string cfgPath, std::string stateDir, Config cfg);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  Runtime& rt;
  const std::string cfgPath;   // the configuration file in use
  const std::string stateDir;  // its folder (API cache, rule lists)

  // A copy of the running configuration.
  Config currentConfig() const;
  // Runs f(Config&) under the configuration lock and returns a copy of the result (the copy to
  // hand to the exchanger), numbered in Seq in the order of the changes.
  template <class F>
  Config changeConfig(F&& f) {
    std::lock_guard lk(cfgMu_);
    f(cfg_);
    cfg_.seq = ++changes_;
    return cfg_;
  }
  // Writes the running configuration to cfgPath and the API state to the API cache (a failure
  // there is logged as "api cache: state write failed: %v"). A failed file write is logged as
  // "save config <path>: <reason>" and returned, so that no answer calls the change stored; with
  // leaveFile nothing is written and that is the error. The Task form runs on the blocking pool;
  // saveConfigNow blocks the calling thread.
  Task<Error> saveConfig();
  Error saveConfigNow();
  // The file could not be read at start: this run never writes over it. Set before serving.
  bool leaveFile = false;

 private:
  mutable std::mutex cfgMu_;  // the configuration lock
  Config cfg_;
  uint64_t changes_ = 0;     // under cfgMu_
  uint64_t encodedSeq_ = 0;  // under cfgMu_
  std::mutex fileMu_;        // serialises the file writes of saveConfig
  uint64_t writtenSeq_ = 0;  // under fileMu_
};

}  // namespace varkel::config
