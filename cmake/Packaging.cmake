# Installs both programs and builds a Debian package of them with CPack (make package, which
# uses the package preset: a hardened Release build).
include(GNUInstallDirs)

if(TARGET pellorin)
  install(TARGETS pellorin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Not a command for users: the server starts it from libexec/pellorin beside its own bin/.
if(TARGET pellorin-thumbnailer)
  install(TARGETS pellorin-thumbnailer RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/pellorin)
endif()

# The Debian revision comes from the newest changelog entry; its upstream part must be the
# project's version, so the two cannot disagree in a package.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^pellorin \\(([^)-]+)-([^)]+)\\)")
  message(FATAL_ERROR "packaging/debian/changelog: cannot read the newest version")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog starts at ${CMAKE_MATCH_1}, the project is "
                      "${PROJECT_VERSION}: add a changelog entry")
endif()
set(PELLORIN_DEBIAN_REVISION ${CMAKE_MATCH_2})

set(PELLORIN_MAINTAINER "Pellorin developers <packages@pellorin.org>"
    CACHE STRING "The Debian package's maintainer, a name and an address")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellorin)
set(CPACK_PACKAGE_VENDOR "Pellorin")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share a folder with a phone on the same network")
# Wrapped by hand: the package tools show these lines as they are.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Pellorin shares one folder of this computer, read-only, with the Pellorin\n"
    "app on a phone on the same network or on a USB cable link. The phone pairs\n"
    "once with a six-digit code, then browses the folder and downloads files\n"
    "with resume; with uploads on, it can also send files to the computer.\n"
    "\n"
    "This package holds the desktop app (pellorin-app), the command-line tool\n"
    "(pellorin), a systemd user service that keeps sharing a folder in the\n"
    "background, and firewall rules for ufw and firewalld that open its port.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PELLORIN_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELLORIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://pellorin.org/")
# Qt finds its window-system and image plugins at run time, so no binary names them: the SVG
# plugin draws the scalable icon where the theme picks it (PNGs stand in without it).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6")
# The library dependencies (libqt6widgets6, libicu72, ...) are read off the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
