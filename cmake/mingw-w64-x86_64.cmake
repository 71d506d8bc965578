# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers, posix thread model (std::thread,
# std::mutex and the coroutine runtime need it), against the static OpenSSL, libcurl and RE2 that
# scripts/windows-deps builds. Programs link statically (libgcc, libstdc++, winpthread, zlib), so
# an .exe runs under Wine or on Windows without DLLs of the toolchain beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VARKEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARKEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARKEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VARKEL_MINGW_TRIPLE}-windres)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

# The dependency prefix: given (-DVARKEL_WIN_DEPS_PREFIX or the environment), or the cache folder
# windows-deps names for the versions installed on this machine, asked again at each configure
# (not kept in CMakeCache.txt), so an upgraded package moves the build to its new cache folder.
if(NOT VARKEL_WIN_DEPS_PREFIX AND DEFINED ENV{VARKEL_WIN_DEPS_PREFIX})
  set(VARKEL_WIN_DEPS_PREFIX "$ENV{VARKEL_WIN_DEPS_PREFIX}")
endif()
if(NOT VARKEL_WIN_DEPS_PREFIX)
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps --prefix
    OUTPUT_VARIABLE _varkel_prefix ERROR_VARIABLE _varkel_err RESULT_VARIABLE _varkel_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT _varkel_rc EQUAL 0)
    message(FATAL_ERROR "The Windows dependencies are not built: ${_varkel_err}")
  endif()
  set(VARKEL_WIN_DEPS_PREFIX "${_varkel_prefix}")
endif()
if(NOT EXISTS "${VARKEL_WIN_DEPS_PREFIX}/varkel-win-deps.txt")
  message(FATAL_ERROR "No Windows dependency cache at ${VARKEL_WIN_DEPS_PREFIX}: run scripts/windows-deps "
                      "(or configure without VARKEL_WIN_DEPS_PREFIX to use the one it names)")
endif()
# A build folder that moves to another cache forgets what it found in the old one.
if(NOT "$CACHE{VARKEL_WIN_DEPS_IN_USE}" STREQUAL VARKEL_WIN_DEPS_PREFIX)
  get_cmake_property(_varkel_cached CACHE_VARIABLES)
  foreach(_varkel_var IN LISTS _varkel_cached)
    if(_varkel_var MATCHES "^(CURL_|OPENSSL_|_OPENSSL_|LIB_EAY|SSL_EAY|RE2_|re2_|pkgcfg_lib_|__pkg_config_|prefix_result)")
      unset(${_varkel_var} CACHE)
    endif()
  endforeach()
  set(VARKEL_WIN_DEPS_IN_USE "${VARKEL_WIN_DEPS_PREFIX}" CACHE INTERNAL "The dependency cache last configured with")
endif()
# try_compile projects read this file again; they get the prefix rather than asking once more.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARKEL_WIN_DEPS_PREFIX)

# Libraries, headers and packages come only from the MinGW sysroot and the dependency prefix,
# never from the host's /usr (the header-only host packages are added one by one, see
# cmake/windows.cmake); programs are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${VARKEL_MINGW_TRIPLE} ${VARKEL_WIN_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${VARKEL_WIN_DEPS_PREFIX})
# pkg-config (RE2) reads only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${VARKEL_WIN_DEPS_PREFIX}/lib/pkgconfig:/usr/${VARKEL_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine64, each build folder with a Wine prefix of its own.
find_program(VARKEL_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VARKEL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run ${CMAKE_BINARY_DIR}/wine)
endif()
