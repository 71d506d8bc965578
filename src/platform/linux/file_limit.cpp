#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/system.h"

namespace varkel::platform {

Result<uint64_t> raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error(std::string("getrlimit: ") + std::strerror(errno));
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) { return Error(std::string("setrlimit: ") + std::strerror(errno)); }
    lim = want;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace varkel::platform
