// The version check and the two browser-opening endpoints: the backend's configuration record
// names the newest version, the download link and the web site.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace varkel::update {

struct ServerVersion {
  std::string Version, WindowsURL, MacURL, AndroidURL, IOSURL, ReleaseNotes, SiteURL;
};

// The record from the configuration answer's data; missing or non-string keys stay empty.
ServerVersion serverVersionFromJSON(const json& data);

struct ParsedVersion {
  bool valid = false;
  long long major = 0, minor = 0, patch = 0;
};
ParsedVersion parseVersion(std::string_view text);
int cmpVersion(const ParsedVersion& a, const ParsedVersion& b);
int cmpVersion(std::string_view a, std::string_view b);

bool safeHTTPURL(std::string_view text);
std::string siteURL(const ServerVersion& v);

// The client's version: the build's (or VARKEL_VERSION), trimmed.
std::string currentVersion();

using Fetch = std::function<Result<ServerVersion>()>;
using Opener = std::function<Error(const std::string& url)>;

// The account-style envelopes the three endpoints answer: ok, code, msg, data / field.
json updateCheck(const Result<ServerVersion>& fetched, std::string_view current);
json updateDownload(const Result<ServerVersion>& fetched, const Opener& open);
json openSite(const Result<ServerVersion>& fetched, const Opener& open);

}  // namespace varkel::update
