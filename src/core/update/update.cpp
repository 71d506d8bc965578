#include "core/update/update.h"

#include <cctype>
#include <charconv>

#include "core/apibase/urls.h"
#include "lib/base/settings.h"

namespace varkel::update {
namespace {

std::string str(const json& data, std::string_view key) {
  const json* v = findKey(data, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

json ok(json data) { return json{{"ok", true}, {"code", 200}, {"msg", "ok"}, {"data", std::move(data)}}; }
json fail(std::string msg) { return json{{"ok", false}, {"code", 0}, {"msg", std::move(msg)}, {"field", ""}}; }

// One dot-separated part: a decimal integer with an optional sign, not negative.
bool parsePart(std::string_view s, long long* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out >= 0;
}

}  // namespace

ServerVersion serverVersionFromJSON(const json& data) {
  ServerVersion v;
  if (!data.is_object()) return v;
  v.Version = str(data, "version");
  v.WindowsURL = str(data, "windows_download_url");
  v.MacURL = str(data, "mac_download_url");
  v.AndroidURL = str(data, "android_download_url");
  v.IOSURL = str(data, "ios_download_url");
  v.ReleaseNotes = str(data, "release_notes");
  v.SiteURL = str(data, "site_url");
  return v;
}

ParsedVersion parseVersion(std::string_view text) {
  std::string t = apibase::trimSpace(text);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!t.empty() && t[0] == 'v') t.erase(0, 1);
  ParsedVersion v;
  if (t.empty()) return v;
  long long parts[3] = {0, 0, 0};
  std::size_t start = 0;
  for (int i = 0;; i++) {
    if (i == 3) return v;  // more than three parts
    std::size_t dot = t.find('.', start);
    std::string_view part =
        std::string_view(t).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!parsePart(part, &parts[i])) return v;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  v.valid = true;
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  return v;
}

int cmpVersion(const ParsedVersion& a, const ParsedVersion& b) {
  if (!a.valid || !b.valid) return 0;
  const long long x[3] = {a.major, a.minor, a.patch}, y[3] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; i++) {
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  }
  return 0;
}

int cmpVersion(std::string_view a, std::string_view b) { return cmpVersion(parseVersion(a), parseVersion(b)); }

bool safeHTTPURL(std::string_view text) { return apibase::safeHTTPURL(text); }

std::string siteURL(const ServerVersion& v) {
  std::string s = apibase::trimSpace(v.SiteURL);
  return safeHTTPURL(s) ? s : std::string();
}

std::string currentVersion() { return apibase::trimSpace(settings::version()); }

json updateCheck(const Result<ServerVersion>& fetched, std::string_view current) {
  if (!fetched) return fail("无法获取版本信息: " + fetched.error().text());
  const ServerVersion& v = *fetched;
  std::string latest = apibase::trimSpace(v.Version);
  bool has = !latest.empty() && cmpVersion(latest, current) == 1 && safeHTTPURL(v.WindowsURL);
  return ok(json{{"current", std::string(current)},
                 {"latest", latest},
                 {"has_update", has},
                 {"release_notes", v.ReleaseNotes},
                 {"site", siteURL(v)}});
}

json updateDownload(const Result<ServerVersion>& fetched, const Opener& open) {
  if (!fetched) return fail("无法获取版本信息: " + fetched.error().text());
  const std::string& url = fetched->WindowsURL;
  if (!safeHTTPURL(url)) return fail("暂无可用的下载地址");
  if (Error e = open(url); e) return fail("无法打开浏览器: " + e.text());
  return ok(json{{"url", url}, {"opened", true}});
}

json openSite(const Result<ServerVersion>& fetched, const Opener& open) {
  std::string site = fetched ? siteURL(*fetched) : std::string();
  if (site.empty()) return fail("官网地址未配置，请联系客服");
  if (Error e = open(site); e) return fail("无法打开浏览器: " + e.text());
  return ok(json{{"url", site}, {"opened", true}});
}

}  // namespace varkel::update
