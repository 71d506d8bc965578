# Installation in the XDG layout (programs in bin, the menu entry in share/applications, the
# icon in the hicolor theme, the web-engine module in lib/varkel where gui looks for it, the
# polkit action of the elevated restart, AppStream metadata) and a Debian package of the same
# files.
set(pkg_dir ${CMAKE_SOURCE_DIR}/packaging)
if(TARGET varkel-client)
  install(TARGETS varkel-client RUNTIME DESTINATION bin)
  # pkexec chooses the action by the program's installed path, known only when installing
  # (the package installs below /usr whatever the build's prefix is).
  install(CODE "
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/polkit-1/actions\")
    set(CLIENT_PATH \"\${CMAKE_INSTALL_PREFIX}/bin/varkel-client\")
    configure_file(\"${pkg_dir}/org.varkel.client.policy.in\" \"\${dest}/org.varkel.client.policy\" @ONLY)
    message(STATUS \"Installing: \${dest}/org.varkel.client.policy\")")
endif()
if(TARGET gui)
  # The program is varkel-gui once installed: a bare "gui" in /usr/bin would clash with others.
  install(TARGETS gui RUNTIME DESTINATION bin)
  install(CODE "
    set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(RENAME \"\${bin}/gui\" \"\${bin}/varkel-gui\")
    message(STATUS \"Installing: \${bin}/varkel-gui\")")
  install(FILES ${CMAKE_SOURCE_DIR}/data/gui/varkel-gui.desktop DESTINATION share/applications)
  # The application icon and the tray's three state icons, which the tray names from this theme.
  install(FILES ${CMAKE_SOURCE_DIR}/data/gui/varkel.svg ${CMAKE_SOURCE_DIR}/data/gui/varkel-connected.svg
                ${CMAKE_SOURCE_DIR}/data/gui/varkel-connecting.svg ${CMAKE_SOURCE_DIR}/data/gui/varkel-disconnected.svg
          DESTINATION share/icons/hicolor/scalable/apps)
  install(FILES ${pkg_dir}/org.varkel.client.metainfo.xml DESTINATION share/metainfo)
endif()
if(TARGET varkel-gui-webkit)
  install(TARGETS varkel-gui-webkit LIBRARY DESTINATION lib/varkel)
endif()

# Debian's documentation files: the copyright and the changelog, compressed as dpkg expects
# (gzip -9n: no name or time in the header, so the package builds the same twice).
set(pkg_doc ${CMAKE_BINARY_DIR}/packaging/doc)
file(MAKE_DIRECTORY ${pkg_doc})
execute_process(COMMAND gzip -9nc ${pkg_dir}/changelog OUTPUT_FILE ${pkg_doc}/changelog.gz RESULT_VARIABLE gz_rc)
if(gz_rc EQUAL 0)
  install(FILES ${pkg_doc}/changelog.gz ${pkg_dir}/copyright DESTINATION share/doc/varkel)
endif()
# The programs carry a static libcurl where the build found one (cmake/static_deps.cmake).
if(varkel_static_deps)
  install(FILES ${pkg_dir}/lintian-overrides DESTINATION share/lintian/overrides RENAME varkel)
endif()
# The manual pages, compressed the same way.
foreach(page varkel-client.1 varkel-gui.1)
  execute_process(COMMAND gzip -9nc ${pkg_dir}/${page} OUTPUT_FILE ${pkg_doc}/${page}.gz RESULT_VARIABLE gz_rc)
  if(gz_rc EQUAL 0)
    install(FILES ${pkg_doc}/${page}.gz DESTINATION share/man/man1)
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pkg_dir}/changelog ${pkg_dir}/varkel-client.1
                                                                 ${pkg_dir}/varkel-gui.1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varkel)
set(CPACK_PACKAGE_VENDOR "Varkel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "accelerator client with desktop window and tray icon")
set(CPACK_PACKAGE_DESCRIPTION "Varkel carries the traffic of this computer through an encrypted tunnel
to the node of your choice, or the one with the best load and latency. Local
network and Chinese destinations go out directly unless switched off.
.
The package holds the background client (varkel-client), which serves its
page and control API on 127.0.0.1, and the desktop program (varkel-gui),
which shows that page in a window and keeps a tray icon. Smart mode points
the desktop's proxy settings at the client's local proxies; global mode
captures all IPv4 traffic through a virtual network adapter after asking
for administrator rights through polkit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Varkel maintainers <maintainers@varkel.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from the binaries themselves (dpkg-shlibdeps, versioned); beside them the
# programs the client runs: pkexec for the elevated restart, gsettings and its schemas for the
# desktop proxy, xdg-open for links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, libglib2.0-bin, gsettings-desktop-schemas, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_dir}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
