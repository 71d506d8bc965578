// The cache file reader over arbitrary bytes, sealed in both layers, in the user layer alone, and
// raw: every load either gives a record with a non-empty url without a trailing slash or fails
// cleanly; a file that opens but holds no usable record is removed, one that does not open stays.
// A record nested deeper than the bound never decodes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../json_depth.h"
#include "core/apibase/api_cache.h"

using namespace varkel;
using namespace varkel::apibase;

namespace {

const std::string& dir() {
  static const std::string d = [] {
    char tmpl[] = "/tmp/fuzz-api-cache-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return d;
}

void check(APICacheFile& store, ByteSpan file) {
  std::string path = apiCachePath(dir());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  auto r = store.loadAPICache(path);
  struct stat st {};
  bool present = ::stat(path.c_str(), &st) == 0;
  if (r.ok()) {
    if (!r->has_value()) std::abort();  // the file exists
    const APICache& c = **r;
    // Loading cuts trailing slashes and one known ending, once (a url ending in two of them
    // keeps the second): what comes back has no trailing slash and is not empty.
    if (c.URL.empty() || c.URL.back() == '/') std::abort();
    if (!present) std::abort();
  } else if (r.error().text() == "缓存内容无效，已删除" && present) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static APICacheFile store(Bytes(40, 0x5a));
  ByteSpan in(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (decodeAPICache(text).ok() && fuzz::jsonDepth(text) > kMaxJsonDepth) std::abort();
  check(store, in);
  auto outer = userProtect(dir(), in);
  if (outer.ok()) check(store, *outer);
  auto inner = gcmSeal(Bytes(40, 0x5a), in, "");
  if (inner.ok()) {
    auto both = userProtect(dir(), *inner);
    if (both.ok()) check(store, *both);
  }
  return 0;
}
