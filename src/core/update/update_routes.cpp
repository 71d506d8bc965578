#include "core/update/update_routes.h"

#include "platform/open_browser.h"

namespace varkel::update {
namespace {

// The launcher forks and waits for its short-lived child: kept off the network loop. The job
// reads the URL through a pointer into this frame: GCC 12 destroys a job's by-value captures
// twice here.
Task<Error> openOnPool(Runtime& rt, std::string url) {
  const std::string* u = &url;
  co_return co_await runBlocking(rt.blocking(), [u]() { return platform::openBrowser(*u); });
}

Task<void> updateCheckHandler(VersionSource fetch, http::ControlResponse& resp) {
  auto v = co_await fetch();
  writeJSON(resp, updateCheck(v, currentVersion()));
}

// Opens url (already checked) when the answer says so: the answer functions are pure, so the
// opening is done first through a recording opener and then for real.
Task<void> openingHandler(Runtime& rt, VersionSource fetch, http::ControlResponse& resp, bool site) {
  auto v = co_await fetch();
  std::string wanted;
  auto record = [&wanted](const std::string& u) {
    wanted = u;
    return Error();
  };
  json answer = site ? openSite(v, record) : updateDownload(v, record);
  if (!wanted.empty()) {
    Error e = co_await openOnPool(rt, wanted);
    auto result = [&e](const std::string&) { return e; };
    answer = site ? openSite(v, result) : updateDownload(v, result);
  }
  writeJSON(resp, answer);
}

}  // namespace

void addUpdateRoutes(http::ControlMux& mux, Runtime& rt, VersionSource fetch) {
  Runtime* r = &rt;
  mux.handle("/v1/update/check",
             [fetch](http::ControlRequest&, http::ControlResponse& resp) { return updateCheckHandler(fetch, resp); });
  mux.handle("/v1/update/download", [r, fetch](http::ControlRequest&, http::ControlResponse& resp) {
    return openingHandler(*r, fetch, resp, false);
  });
  mux.handle("/v1/open_site", [r, fetch = std::move(fetch)](http::ControlRequest&, http::ControlResponse& resp) {
    return openingHandler(*r, fetch, resp, true);
  });
}

}  // namespace varkel::update
