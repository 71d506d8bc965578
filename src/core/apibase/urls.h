// Text operations on the account backend's addresses, shared by the base race, the version check
// and the browser launcher. All pure functions on strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varkel::apibase {

// A URL split the way the rest of the code needs it. host is as written between "//" and the
// port (IPv6 literals keep their brackets); hostname drops the brackets.
struct ParsedURL {
  std::string scheme;    // lower-cased
  std::string host;      // with port when one was written, e.g. "127.0.0.1:8080"
  std::string hostname;  // without port or brackets
  std::string path;
};

// Parses an absolute URL of any scheme; nullopt for text that is not one (control characters,
// blanks, no scheme).
std::optional<ParsedURL> parseURL(std::string_view text);
// Resolves a redirect target against the URL it came from; nullopt when it does not resolve.
std::optional<std::string> resolveReference(std::string_view base, std::string_view ref);

// s without surrounding ASCII space, as an owned string.
std::string trimSpace(std::string_view s);
std::string trimRightSlashes(std::string_view s);

bool validURL(std::string_view text);
std::string urlSchemeHost(std::string_view text);
std::string apiConfigURL(std::string_view text);
std::string apiURLToBase(std::string_view text);
std::string apiBaseToURL(std::string_view text);
bool isLocalURL(std::string_view text);
bool equalURL(std::string_view a, std::string_view b);
std::string shortHost(std::string_view text);
// The `api` member of a configuration document as a usable base without trailing "/".
std::optional<std::string> parseFirstAPI(std::string_view document);

// http or https with a host: the only addresses handed to the browser.
bool safeHTTPURL(std::string_view text);

}  // namespace varkel::apibase
