// The page handler: "/" and every path the route table does not know.
#include <openssl/evp.h>

#include <string>

#include "core/service/embedded_dist.h"
#include "core/service/service.h"

namespace varkel::service {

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

std::string sha256Base64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// The hashes of every inline element `tag` (written without attributes) of the page.
std::string inlineHashes(std::string_view html, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  std::string out;
  for (std::size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
    const std::size_t body = at + open.size();
    const std::size_t end = html.find(close, body);
    if (end == std::string_view::npos) break;
    out += " 'sha256-" + sha256Base64(html.substr(body, end - body)) + "'";
    at = end + close.size();
  }
  return out.empty() ? " 'none'" : out;
}

}  // namespace

std::string pagePolicy(std::string_view html) {
  // Only this page's own inline code runs or styles; flags arrive as data: images; the page talks
  // to its own origin only.
  return "default-src 'none'; script-src" + inlineHashes(html, "script") + "; style-src" + inlineHashes(html, "style") +
         "; img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

Task<void> guiHandler(http::ControlRequest& req, http::ControlResponse& resp) {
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
    static const std::string policy = pagePolicy(page->data);
    resp.setHeader("Content-Type", "text/html; charset=utf-8");
    resp.setHeader("Cache-Control", "no-store");
    resp.setHeader("Content-Security-Policy", policy);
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

}  // namespace varkel::service
