#include "lib/base/own_socket.h"

#include <atomic>
#include <memory>

namespace varkel::base {

namespace {

// Read on every dial from any thread, replaced rarely: one atomic pointer, no lock.
std::atomic<std::shared_ptr<const OwnSocketFn>> gStep;

}  // namespace

void setOwnSocketStep(OwnSocketFn fn) {
  gStep.store(fn ? std::make_shared<const OwnSocketFn>(std::move(fn)) : nullptr);
}

Error prepareOwnSocket(int fd) {
  auto step = gStep.load();
  if (!step) return Error();
  return (*step)(fd);
}

}  // namespace varkel::base
