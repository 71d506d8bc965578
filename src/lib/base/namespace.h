// The names of lib/base (Error, Result, Task, Conn, the log, the text helpers) are the vocabulary of
// every folder above it, so they are visible unqualified in all of varkel: code writes Error, not
// base::Error. Every header of lib/base includes this one.
#pragma once

namespace varkel::base {}

namespace varkel {
using namespace base;  // NOLINT(google-build-using-namespace)
}  // namespace varkel
