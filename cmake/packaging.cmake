# Packages a user installs, made by `cmake --build --preset <preset> --target package`:
#
#   Linux    a Debian package (CPack's DEB generator): the program in /usr/bin, its desktop
#            entry, icons and AppStream metadata; dependencies worked out from the binary by
#            dpkg-shlibdeps
#   Windows  an installer made with NSIS (CPack's NSIS generator with the script in
#            packaging/windows): a per-user install into %LOCALAPPDATA%\Programs\Kestrova
#
# The version is the project's (project(VERSION) in CMakeLists.txt); the program, its Windows
# version resource and both packages take it from there. Files under packaging/ are templates
# filled in here.

set(KESTROVA_PRODUCT_NAME "Kestrova")
set(KESTROVA_PUBLISHER "Kestrova")
# The publisher's own addresses, whichever host a build is made for.
set(KESTROVA_PUBLISHER_SITE "kestrova.app")
set(KESTROVA_SUMMARY "Desktop window for the Kestrova web application")
# The date of this version's release, for the changelog, the manual page and the AppStream
# metadata: changed together with project(VERSION).
set(KESTROVA_RELEASE_DATE 2026-12-19)
set(KESTROVA_RELEASE_DATE_RFC2822 "Sat, 19 Dec 2026 12:00:00 +0000")

# The application identifier as the program computes it (desktop/src/shell/config.cpp): the
# service host's labels in reverse order, then ".desktop". The packages name the desktop entry,
# the AppStream component, the uninstall entry and the login item's value by it, so both must
# agree; the package tests check that the program's own login item lands where the package's
# names say. The icons are named by it without ".desktop".
string(REGEX REPLACE ":[0-9]+$" "" _host "${KESTROVA_SERVICE_HOST}")
string(REPLACE "." ";" _labels "${_host}")
list(REVERSE _labels)
list(JOIN _labels "." KESTROVA_APP_ID)
set(KESTROVA_IDENTIFIER "${KESTROVA_APP_ID}.desktop")

set(_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_staged ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_staged})

set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VENDOR "${KESTROVA_PUBLISHER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${KESTROVA_SUMMARY}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${KESTROVA_PUBLISHER_SITE}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "${KESTROVA_PRODUCT_NAME}")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
# Only what the packages below install; nothing of the tests or the third-party trees.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};package;/")

if(KESTROVA_BACKEND STREQUAL "linux")
  include(GNUInstallDirs)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGE_CONTACT "Kestrova <support@${KESTROVA_PUBLISHER_SITE}>")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_arch})
  set(CPACK_DEBIAN_FILE_NAME "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${_arch}.deb")
  set(KESTROVA_PACKAGE_FILE ${CMAKE_BINARY_DIR}/${CPACK_DEBIAN_FILE_NAME})
  set(CPACK_DEBIAN_PACKAGE_SECTION web)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_PACKAGE_DESCRIPTION
      "Kestrova Desktop shows the Kestrova web application in a window of its own,\n"
      "with a menu bar, a tray icon, auto-start on login and a folder watcher that\n"
      "streams the changes below a chosen folder into the page.")
  list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)
  if(KESTROVA_TEST_BUILD)
    string(APPEND CPACK_PACKAGE_DESCRIPTION
           "\n.\nThis is a test build for ${KESTROVA_SERVICE_HOST}: it trusts the test\n"
           "fixture's certificate and has the tests' control socket.")
  endif()

  set(_share ${CMAKE_INSTALL_DATAROOTDIR})
  configure_file(${_packaging}/linux/kestrova.desktop.in
                 ${_staged}/${KESTROVA_IDENTIFIER} @ONLY)
  configure_file(${_packaging}/linux/kestrova.metainfo.xml.in
                 ${_staged}/${KESTROVA_IDENTIFIER}.metainfo.xml @ONLY)
  configure_file(${_packaging}/linux/changelog.in ${_staged}/changelog @ONLY)
  configure_file(${_packaging}/linux/kestrova.1.in ${_staged}/kestrova.1 @ONLY)
  # Compressed without a time stamp, so that the same sources make the same package.
  add_custom_command(
    OUTPUT ${_staged}/changelog.gz ${_staged}/kestrova.1.gz
    COMMAND gzip -9nkf ${_staged}/changelog ${_staged}/kestrova.1
    DEPENDS ${_staged}/changelog ${_staged}/kestrova.1
    COMMENT "Compressing the package's changelog and manual page"
    VERBATIM)
  add_custom_target(kestrova_package_files ALL
                    DEPENDS ${_staged}/changelog.gz ${_staged}/kestrova.1.gz)

  install(TARGETS kestrova RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT package)
  install(FILES ${_staged}/${KESTROVA_IDENTIFIER} DESTINATION ${_share}/applications
          COMPONENT package)
  install(FILES ${_staged}/${KESTROVA_IDENTIFIER}.metainfo.xml DESTINATION ${_share}/metainfo
          COMPONENT package)
  foreach(size 32x32 128x128 256x256)
    set(_png ${KESTROVA_ICON_DIR}/${size}.png)
    if(size STREQUAL "256x256")
      set(_png ${KESTROVA_ICON_DIR}/128x128@2x.png)
    endif()
    install(FILES ${_png} DESTINATION ${_share}/icons/hicolor/${size}/apps
            RENAME ${KESTROVA_APP_ID}.png COMPONENT package)
  endforeach()
  install(FILES ${_packaging}/linux/copyright ${_staged}/changelog.gz
          DESTINATION ${_share}/doc/${CPACK_PACKAGE_NAME} COMPONENT package)
  install(FILES ${_staged}/kestrova.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT package)
elseif(KESTROVA_BACKEND STREQUAL "windows")
  set(CPACK_GENERATOR NSIS)
  # Our own installer script in place of CPack's: a per-user install, no administrator.
  set(CPACK_MODULE_PATH ${_packaging}/windows)
  set(CPACK_PACKAGE_FILE_NAME "kestrova-${PROJECT_VERSION}-windows-x64-setup")
  set(KESTROVA_PACKAGE_FILE ${CMAKE_BINARY_DIR}/${CPACK_PACKAGE_FILE_NAME}.exe)
  set(CPACK_NSIS_KESTROVA_IDENTIFIER "${KESTROVA_IDENTIFIER}")
  set(CPACK_NSIS_KESTROVA_PRODUCT "${KESTROVA_PRODUCT_NAME}")
  set(CPACK_NSIS_KESTROVA_PUBLISHER "${KESTROVA_PUBLISHER}")
  set(CPACK_NSIS_KESTROVA_ICON "${KESTROVA_ICON_DIR}/icon.ico")
  set(CPACK_NSIS_KESTROVA_VERSION4
      "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")

  install(TARGETS kestrova RUNTIME DESTINATION . COMPONENT package)
  install(FILES ${KESTROVA_WEBVIEW2_LOADER_DLL} DESTINATION . COMPONENT package)
endif()

include(CPack)
