# Installs both programs and builds a Debian package of them with CPack (make package).
include(GNUInstallDirs)

if(TARGET pellorin)
  install(TARGETS pellorin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellorin)
set(CPACK_PACKAGE_VENDOR "Pellorin")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Share a folder with a phone on the same network")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Pellorin shares one folder of this computer, read-only, with a paired phone on the same "
    "network, and can receive files from the phone into an upload folder. It comes as a "
    "command-line tool (pellorin) and a desktop app (pellorin-app).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Pellorin developers")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Qt finds its window-system plugins at run time, so no binary names them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# The library dependencies (libqt6widgets6, libicu72, ...) are read off the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
