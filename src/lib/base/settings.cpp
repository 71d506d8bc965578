#include "lib/base/settings.h"

#include <cstdlib>

#include "lib/base/bytes.h"

#include "varkel/build_settings.h"

namespace varkel::base::settings {
namespace {
std::string value(const char* env, const char* builtin) {
  const char* v = std::getenv(env);
  return v != nullptr ? std::string(v) : std::string(builtin);
}
}  // namespace

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string item = s.substr(start, comma - start);
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
    start = comma + 1;
  }
  return out;
}

std::string defaultConfigURL() { return value("VARKEL_DEFAULT_CONFIG_URL", build::kDefaultConfigURL); }
std::string defaultAPIURL() { return value("VARKEL_DEFAULT_API_URL", build::kDefaultAPIURL); }
std::string distCode() { return value("VARKEL_DIST_CODE", build::kDistCode); }
std::string lambdaFunction() { return value("VARKEL_LAMBDA_FUNCTION", build::kLambdaFunction); }
std::string lambdaEndpoint() { return value("VARKEL_LAMBDA_ENDPOINT", build::kLambdaEndpoint); }
std::string ipEchoHost() { return value("VARKEL_IP_ECHO_HOST", build::kIPEchoHost); }
std::vector<std::string> rulesDomainURLs() {
  return splitList(value("VARKEL_RULES_DOMAIN_URLS", build::kRulesDomainURLs));
}
std::vector<std::string> rulesIPURLs() { return splitList(value("VARKEL_RULES_IP_URLS", build::kRulesIPURLs)); }
std::vector<std::string> bypassDomains() { return splitList(value("VARKEL_BYPASS_DOMAINS", build::kBypassDomains)); }
std::string version() { return value("VARKEL_VERSION", build::kVersion); }

std::optional<std::string> nodeSecret() {
  if (const char* v = std::getenv("VARKEL_NODE_SECRET")) {
    auto raw = hexDecode(v);
    if (!raw || raw->size() != 40) return std::nullopt;
    return std::string(raw->begin(), raw->end());
  }
  std::string out(40, '\0');
  for (std::size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<char>(build::kNodeSecretA[i] ^ build::kNodeSecretB[i]);
  return out;
}

}  // namespace varkel::base::settings
