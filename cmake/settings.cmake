# Build settings. Each is a cache variable collected in generated/varkel/build_settings.h; at run
# time an environment variable of the same role overrides it (see src/lib/base/settings.h).
set(VARKEL_DEFAULT_CONFIG_URL "https://www.varkel.net/api/config" CACHE STRING "Default configuration URL")
set(VARKEL_DEFAULT_API_URL "https://www.varkel.net/api" CACHE STRING "Default account API URL")
set(VARKEL_DIST_CODE "official" CACHE STRING "Distribution code sent at registration")
set(VARKEL_LAMBDA_FUNCTION "varkel-line" CACHE STRING "Cloud function name")
set(VARKEL_LAMBDA_ENDPOINT "https://lambda.ap-east-1.amazonaws.com" CACHE STRING "Cloud-function Invoke endpoint")
set(VARKEL_IP_ECHO_HOST "api.ipify.org" CACHE STRING "IP-echo host, dialled on port 80")
# Three hosts of a CDN that serves Git repositories' files, then the Git host's raw files.
set(VARKEL_RULES_DOMAIN_URLS
  "https://cdn.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/direct-list.txt,https://fastly.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/direct-list.txt,https://gcore.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/direct-list.txt,https://raw.githubusercontent.com/Loyalsoldier/v2ray-rules-dat/release/direct-list.txt"
  CACHE STRING "China domain list sources, in order")
set(VARKEL_RULES_IP_URLS
  "https://cdn.jsdelivr.net/gh/Hackl0us/GeoIP2-CN@release/CN-ip-cidr.txt,https://fastly.jsdelivr.net/gh/Hackl0us/GeoIP2-CN@release/CN-ip-cidr.txt,https://gcore.jsdelivr.net/gh/Hackl0us/GeoIP2-CN@release/CN-ip-cidr.txt,https://raw.githubusercontent.com/Hackl0us/GeoIP2-CN/release/CN-ip-cidr.txt"
  CACHE STRING "China IP list sources, in order")
set(VARKEL_BYPASS_DOMAINS "varkel.net,varkel.com,varkel.io,varkel.app,varkel.cc"
  CACHE STRING "The five outside domains of the system proxy bypass list")
set(VARKEL_VERSION "${PROJECT_VERSION}" CACHE STRING "Client version")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/varkel/build_settings.h @ONLY)
