// Build settings with their run-time overrides. Each value is the build's default unless the
// matching environment variable is set (tests and the lab point the client at local servers).
#pragma once

#include <optional>
#include <string>
#include <vector>
#include "lib/base/namespace.h"

namespace varkel::base::settings {

std::string defaultConfigURL();              // VARKEL_DEFAULT_CONFIG_URL
std::string defaultAPIURL();                 // VARKEL_DEFAULT_API_URL
std::string distCode();                      // VARKEL_DIST_CODE
std::string lambdaFunction();                // VARKEL_LAMBDA_FUNCTION
std::string lambdaEndpoint();                // VARKEL_LAMBDA_ENDPOINT
std::string ipEchoHost();                    // VARKEL_IP_ECHO_HOST
std::vector<std::string> rulesDomainURLs();  // VARKEL_RULES_DOMAIN_URLS, comma-separated
std::vector<std::string> rulesIPURLs();      // VARKEL_RULES_IP_URLS
std::vector<std::string> bypassDomains();    // VARKEL_BYPASS_DOMAINS
std::string version();                       // VARKEL_VERSION
// The 40-byte node-credential secret shared with the account backend: VARKEL_NODE_SECRET (80 hex
// digits) or the build's value. nullopt when the variable is set but is not 80 hex digits.
// Never log it.
std::optional<std::string> nodeSecret();

// Splits a comma-separated list, trimming blanks and dropping empty items.
std::vector<std::string> splitList(const std::string& s);

}  // namespace varkel::base::settings
