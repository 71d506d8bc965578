# Native Linux builds link libcurl, OpenSSL and RE2 statically: the shared libcurl Debian ships
# pulls in about 25 more shared libraries (HTTP/2, IDN, RTMP, SSH, PSL, Kerberos, LDAP, brotli,
# zstd...), and loading those was most of varkel-client's start-up. The libcurl is the minimal one
# scripts/native-deps builds from Debian's source package into a cache outside the tree (HTTP and
# HTTPS over OpenSSL, zlib); OpenSSL and RE2 are the static archives Debian's development packages
# ship. OpenSSL's default provider is built into libcrypto.a (the code fetches only its algorithms,
# so no provider module is loaded) and it reads the same /usr/lib/ssl/openssl.cnf. zlib, GLib and
# GIO stay shared: GIO loads zlib anyway, and GIO's modules (dconf's GSettings backend) link the
# shared GLib.
#
# The cache folder is asked of native-deps at each configure (a given VARKEL_NATIVE_DEPS_PREFIX or
# the environment variable of that name wins); without it the shared libraries are used, as
# with -DVARKEL_STATIC_DEPS=OFF.
option(VARKEL_STATIC_DEPS "Link libcurl (from scripts/native-deps), OpenSSL and RE2 statically" ON)

set(varkel_static_deps OFF)
if(VARKEL_STATIC_DEPS AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  if(NOT VARKEL_NATIVE_DEPS_PREFIX AND DEFINED ENV{VARKEL_NATIVE_DEPS_PREFIX})
    set(VARKEL_NATIVE_DEPS_PREFIX "$ENV{VARKEL_NATIVE_DEPS_PREFIX}")
  endif()
  set(_varkel_prefix "${VARKEL_NATIVE_DEPS_PREFIX}")
  if(NOT _varkel_prefix)
    execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/native-deps --prefix
      OUTPUT_VARIABLE _varkel_prefix ERROR_VARIABLE _varkel_err RESULT_VARIABLE _varkel_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    if(NOT _varkel_rc EQUAL 0)
      set(_varkel_prefix "")
    endif()
  endif()
  if(_varkel_prefix AND EXISTS "${_varkel_prefix}/varkel-native-deps.txt")
    set(varkel_static_deps ON)
  else()
    message(WARNING "No static libcurl (${_varkel_err}): linking the shared libraries, which makes "
                    "start-up slower. Run scripts/native-deps (scripts/setup does) and configure again.")
    set(_varkel_prefix "")
  endif()
endif()

# A build folder that changes mode or cache forgets the libraries it found before.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND
   NOT "$CACHE{VARKEL_STATIC_DEPS_IN_USE}" STREQUAL "${varkel_static_deps}:${_varkel_prefix}")
  get_cmake_property(_varkel_cached CACHE_VARIABLES)
  foreach(_varkel_var IN LISTS _varkel_cached)
    if(_varkel_var MATCHES "^(CURL_|OPENSSL_|_OPENSSL_|ZLIB_|VARKEL_RE2_STATIC)")
      unset(${_varkel_var} CACHE)
    endif()
  endforeach()
  set(VARKEL_STATIC_DEPS_IN_USE "${varkel_static_deps}:${_varkel_prefix}" CACHE INTERNAL "")
endif()

if(varkel_static_deps)
  message(STATUS "Static libcurl, OpenSSL and RE2; libcurl from ${_varkel_prefix}")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
if(varkel_static_deps)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${_varkel_prefix}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_varkel_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
else()
  find_package(CURL REQUIRED)
endif()

# RE2 through pkg-config as before; its target then names the static archive beside the shared one.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
if(varkel_static_deps)
  find_library(VARKEL_RE2_STATIC NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS} REQUIRED)
  set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${VARKEL_RE2_STATIC};Threads::Threads")
endif()
