# The Debian package (cpack -G DEB in the build directory).  Configure the
# tree with -DCMAKE_INSTALL_PREFIX=/usr for a package of the system's own
# layout; the package installs under the prefix the tree was configured for.
set(HIDCARD_PACKAGE_MAINTAINER "hidcard developers <hidcard@localhost>" CACHE STRING
  "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hidcard)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${HIDCARD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "drive K8055 USB input/output cards")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[libhidcard is a C library that drives up to four K8055 USB cards (digital
and analog inputs, counters, digital and PWM outputs).  The package also
holds hidcardcmd, a console program offering the library's operations as
text commands, hidcard-panel, a live test panel of the cards in a web
browser (with a systemd user unit), hidcardsim, a card emulator,
hidcard-doctor, which finds out why a card does not work, a Python binding,
the files to build against the library (header, pkg-config file, CMake
package), man pages, and a udev rule that gives the user at the seat and the
group plugdev access to the cards.]=])
# Dependencies of the programs and the library come from dpkg-shlibdeps;
# hidcard-doctor and the binding need the Python interpreter.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The library's cache is refreshed through dpkg's ldconfig trigger (the
# package's own postinst would take the place of a generated one).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/postinst ${CMAKE_CURRENT_SOURCE_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/compress_man.cmake)

include(CPack)
