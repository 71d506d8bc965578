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
# The node-credential secret shared with the account backend: 40 bytes as 80 hex digits. The
# generated header holds it only as two masked halves (value XOR mask, and the mask), so the
# secret never appears as one constant in the program.
set(VARKEL_NODE_SECRET "76fdec7d7323f72973a554cb457797149312880e1e7d6c1f42e9be6a9b2d52b5bddf3a01ac2cd20f"
  CACHE STRING "Node-credential secret (80 hex digits)")
string(LENGTH "${VARKEL_NODE_SECRET}" _ns_len)
if(NOT _ns_len EQUAL 80 OR NOT VARKEL_NODE_SECRET MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "VARKEL_NODE_SECRET must be 80 hexadecimal digits")
endif()
string(SHA256 _ns_m1 "varkel node secret mask 1 ${VARKEL_NODE_SECRET}")
string(SHA256 _ns_m2 "varkel node secret mask 2 ${VARKEL_NODE_SECRET}")
string(SUBSTRING "${_ns_m1}${_ns_m2}" 0 80 _ns_mask)
set(VARKEL_NODE_SECRET_A "")
set(VARKEL_NODE_SECRET_B "")
foreach(_i RANGE 0 78 2)
  string(SUBSTRING "${VARKEL_NODE_SECRET}" ${_i} 2 _v)
  string(SUBSTRING "${_ns_mask}" ${_i} 2 _m)
  math(EXPR _x "0x${_v} ^ 0x${_m}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR _mm "0x${_m}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND VARKEL_NODE_SECRET_A "${_x},")
  string(APPEND VARKEL_NODE_SECRET_B "${_mm},")
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/varkel/build_settings.h @ONLY)
