// Connections that can wait for input without holding a read buffer. A relay that finds this
// interface on its source takes a copy buffer only once data is there, so an idle connection
// holds none.
#pragma once

#include "lib/base/conn.h"
#include "lib/base/namespace.h"

namespace varkel::base {

class ReadinessWaiter {
 public:
  // Returns once a read would find data, the end of the stream or an error (a read may still wait
  // briefly for the rest of a framed unit). Errors are left for that read to report. Called by
  // the connection's reader only, never while a read is pending.
  virtual Task<void> waitReadable() = 0;

 protected:
  ~ReadinessWaiter() = default;
};

}  // namespace varkel::base
