// The page handler: "/" and every path the route table does not know.
#include "core/control/embedded_dist.h"
#include "core/control/service.h"

namespace varkel::core {

namespace {

const EmbeddedFile* findEmbedded(std::string_view name) {
  for (const auto& f : embeddedDist()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string contentTypeFor(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/vnd.microsoft.icon";
  return "application/octet-stream";
}

}  // namespace

Task<void> guiHandler(ControlRequest& req, ControlResponse& resp) {
  if (embeddedDist().empty()) {
    writeError(resp, 500, "open dist: file does not exist");
    co_return;
  }
  if (req.path == "/" || req.path == "/index.html") {
    const EmbeddedFile* page = findEmbedded("index.html");
    if (page == nullptr) {
      writeError(resp, 500, "open index.html: file does not exist");
      co_return;
    }
    resp.setHeader("Content-Type", "text/html; charset=utf-8");
    resp.status = 200;
    resp.body = std::string(page->data);
    co_return;
  }
  // Static files of the folder: the name after the leading "/" must be one of them exactly.
  std::string_view name = req.path;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  const EmbeddedFile* f = name.empty() ? nullptr : findEmbedded(name);
  if (f == nullptr) {
    writeError(resp, 404, "404 page not found");
    co_return;
  }
  resp.setHeader("Content-Type", contentTypeFor(f->name));
  resp.status = 200;
  resp.body = std::string(f->data);
}

}  // namespace varkel::core
