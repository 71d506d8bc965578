# What the Windows (MinGW-w64) build takes in place of the host's packages: Boost (Asio, Beast),
# nlohmann-json and {fmt} header-only from the host's Debian packages, and GoogleTest built from
# its sources. Only those three include folders of /usr/include are visible to the cross compiler:
# a folder of links to them, so nothing else of the host's headers can slip into the build.
set(VARKEL_HOST_INCLUDE /usr/include CACHE PATH "Where the host's header-only packages are")
set(varkel_host_headers ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${varkel_host_headers})
foreach(dir boost nlohmann fmt)
  if(NOT IS_DIRECTORY ${VARKEL_HOST_INCLUDE}/${dir})
    message(FATAL_ERROR "${VARKEL_HOST_INCLUDE}/${dir} is missing (run scripts/setup)")
  endif()
  file(CREATE_LINK ${VARKEL_HOST_INCLUDE}/${dir} ${varkel_host_headers}/${dir} SYMBOLIC)
endforeach()

file(STRINGS ${varkel_host_headers}/boost/version.hpp boost_version_line REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX MATCH "[0-9]+$" boost_version "${boost_version_line}")
if(boost_version LESS 108100)
  message(FATAL_ERROR "Boost 1.81 or newer is needed, found ${boost_version}")
endif()

add_library(Boost::boost INTERFACE IMPORTED)
set_target_properties(Boost::boost PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${varkel_host_headers})
# Asio's sockets and the extended socket functions.
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${varkel_host_headers})
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${varkel_host_headers}
                                          INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# Windows 10 is the oldest system the programs are for; <windows.h> must not define min and max.
# MinGW-w64's <time.h> declares localtime_r and gmtime_r only when asked.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# Asio's reactor on select() instead of I/O completion ports: the HTTP client waits on sockets
# libcurl owns and must let go of them again (release), which a completion port cannot do before
# Windows 8.1 and cannot do at all under Wine (WSAEOPNOTSUPP).
add_compile_definitions(BOOST_ASIO_DISABLE_IOCP)
# The POSIX file calls of the portable code, in their Windows form (see the header).
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-include${CMAKE_SOURCE_DIR}/cmake/windows_posix.h>)

if(VARKEL_TESTS)
  set(VARKEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${VARKEL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own build names its libraries GTest::gtest, GTest::gmock and GTest::gtest_main,
  # as the host's package does.
  foreach(t GTest::gtest GTest::gmock GTest::gtest_main)
    if(NOT TARGET ${t})
      message(FATAL_ERROR "GoogleTest from ${VARKEL_GOOGLETEST_SOURCE} defines no ${t}")
    endif()
  endforeach()
endif()
