# Installation in the XDG layout (programs in bin, the menu entry in share/applications, the
# icon in the hicolor theme, the web-engine module in lib/varkel where gui looks for it) and a
# Debian package of the same files.
if(TARGET varkel-client)
  install(TARGETS varkel-client RUNTIME DESTINATION bin)
endif()
if(TARGET gui)
  install(TARGETS gui RUNTIME DESTINATION bin)
  install(FILES ${CMAKE_SOURCE_DIR}/data/gui/varkel-gui.desktop DESTINATION share/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/data/gui/varkel.svg DESTINATION share/icons/hicolor/scalable/apps)
endif()
if(TARGET varkel-gui-webkit)
  install(TARGETS varkel-gui-webkit LIBRARY DESTINATION lib/varkel)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varkel)
set(CPACK_PACKAGE_VENDOR "Varkel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Varkel VPN client: background service and desktop window")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Varkel maintainers <maintainers@varkel.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The programs' own libraries; the web engine is only recommended: without it gui opens the page
# in the default browser (xdg-open).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6, libstdc++6, libgcc-s1, libcurl4, libssl3, libfmt9, libre2-9, zlib1g, libglib2.0-0, libglib2.0-bin, gsettings-desktop-schemas, libgtk-3-0, libayatana-appindicator3-1, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libwebkit2gtk-4.1-0")
include(CPack)
