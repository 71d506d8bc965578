// The files of the assembled page folder, built into the program (the web page served at "/").
#pragma once

#include <span>
#include <string_view>

namespace varkel::service {

struct EmbeddedFile {
  std::string_view name;  // relative to dist, e.g. "index.html"
  std::string_view data;
};

// Every embedded file; empty when the folder was empty at build time.
std::span<const EmbeddedFile> embeddedDist();

}  // namespace varkel::service
