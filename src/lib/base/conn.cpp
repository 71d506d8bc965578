#include "lib/base/conn.h"

namespace varkel::base {

Task<Error> Conn::closeWrite() { co_return Error("close write not supported"); }

Task<Error> readFull(Conn& c, std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    IoResult r = co_await c.read(buf.subspan(got));
    if (!r.ok()) {
      if (r.err.eof()) co_return got == 0 ? Error(kEOF) : Error(kUnexpectedEOF);
      co_return r.err;
    }
    got += r.n;
  }
  co_return Error();
}

}  // namespace varkel::base
