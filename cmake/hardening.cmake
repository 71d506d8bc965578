# The hardening Debian's own packages are built with (dpkg-buildflags' defaults plus
# hardening=+bindnow): fortified libc calls, stack protector, position-independent programs,
# read-only relocations resolved at start. Sanitizer and fuzzer builds keep their own flags.
option(VARKEL_HARDEN "Build with Debian's hardening flags" ON)
if(VARKEL_HARDEN AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT VARKEL_SANITIZE AND NOT VARKEL_FUZZ)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  # _FORTIFY_SOURCE needs optimisation: without it glibc warns, which -Werror turns into a failure.
  # It also marks calls such as write() warn_unused_result, which no cast silences; the wake-up
  # and best-effort writes that ignore a result do so on purpose, so that warning stays off (as
  # it is in builds without fortification).
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2> -fstack-protector-strong
                      $<$<COMPILE_LANGUAGE:CXX,C>:-Wno-unused-result>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
