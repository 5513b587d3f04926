# The Debian packages (cpack -G DEB in the build directory): one package per
# entry of packages.cmake, each made of the files of its install component.
# Configure the tree with -DCMAKE_INSTALL_PREFIX=/usr for the system's own
# layout; the packages install under the prefix the tree was configured for.
set(HIDCARD_PACKAGE_MAINTAINER "The hidcard developers <hidcard@example.org>" CACHE STRING
  "The Maintainer field of the Debian packages")

get_property(hidcard_components GLOBAL PROPERTY HIDCARD_PACKAGES)

# Each package's copyright file (from LICENSE) and changelog (gzip -9n, as
# Debian's policy asks) in /usr/share/doc/PACKAGE, and its lintian
# overrides, where it has any.  Installed with the system's prefix only: a
# cmake --install elsewhere has no use for them.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(default_debian_docs ON)
else()
  set(default_debian_docs OFF)
endif()
option(HIDCARD_DEBIAN_DOCS "Install each package's copyright, changelog and lintian overrides"
  ${default_debian_docs})
if(HIDCARD_DEBIAN_DOCS)
  set(doc_out ${CMAKE_CURRENT_BINARY_DIR}/debian-doc)
  add_custom_command(OUTPUT ${doc_out}/copyright ${doc_out}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${doc_out}
    COMMAND ${CMAKE_COMMAND} -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE -DOUT=${doc_out}/copyright
            -P ${CMAKE_CURRENT_SOURCE_DIR}/copyright.cmake
    COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/changelog > ${doc_out}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/copyright.cmake
            ${CMAKE_CURRENT_SOURCE_DIR}/changelog
    VERBATIM)
  add_custom_target(debian_docs ALL DEPENDS ${doc_out}/copyright ${doc_out}/changelog.gz)
  foreach(component ${hidcard_components})
    get_property(package GLOBAL PROPERTY HIDCARD_PACKAGE_${component}_PACKAGE)
    install(FILES ${doc_out}/copyright ${doc_out}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/lintian/${package})
      install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/lintian/${package}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
    endif()
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${hidcard_components})
set(CPACK_PACKAGE_NAME hidcard)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${HIDCARD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "drive K8055 USB input/output cards")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE hidcard)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

foreach(component ${hidcard_components})
  string(TOUPPER ${component} C)
  foreach(field PACKAGE SECTION ARCHITECTURE DEPENDS RECOMMENDS SUMMARY DESCRIPTION)
    get_property(${field} GLOBAL PROPERTY HIDCARD_PACKAGE_${component}_${field})
    string(REPLACE "@VERSION@" "${PROJECT_VERSION}" ${field} "${${field}}")
  endforeach()
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${PACKAGE})
  set(CPACK_DEBIAN_${C}_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${SECTION})
  set(CPACK_DEBIAN_${C}_DESCRIPTION "${SUMMARY}\n${DESCRIPTION}")
  set(CPACK_DEBIAN_${C}_PACKAGE_DEPENDS "${DEPENDS}")
  if(ARCHITECTURE)
    set(CPACK_DEBIAN_${C}_PACKAGE_ARCHITECTURE ${ARCHITECTURE})
  endif()
  if(RECOMMENDS)
    set(CPACK_DEBIAN_${C}_PACKAGE_RECOMMENDS "${RECOMMENDS}")
  endif()
endforeach()

# dpkg-shlibdeps adds the shared libraries each package's programs need;
# the library's package declares itself (its shlibs file) for others.
# The library itself is not installed while the packages are made: its
# staged copy is searched (dpkg-shlibdeps runs in the package's staging
# directory, beside the library's), and each package that links it names
# libhidcard1 itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The library's cache is refreshed through dpkg's ldconfig trigger; the
# programs' package applies the udev rule to cards plugged in already.
# A package's maintainer scripts and triggers lie in packaging/COMPONENT/.
foreach(component ${hidcard_components})
  string(TOUPPER ${component} C)
  file(GLOB extra ${CMAKE_CURRENT_SOURCE_DIR}/${component}/*)
  set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_EXTRA ${extra})
endforeach()
# The library's symbols file: every function of its version script, in the
# version node they were exported with, since the version that brought it.
file(STRINGS ${PROJECT_BINARY_DIR}/hidcard/hidcard.map map_lines) # made from hidcard.h
set(symbols "libhidcard.so.${PROJECT_VERSION_MAJOR} libhidcard1 #MINVER#\n* Build-Depends-Package: libhidcard-dev\n")
foreach(line IN LISTS map_lines)
  if(line MATCHES "^(HIDCARD_([0-9]+)(\\.([0-9]+))?) {")
    # Node HIDCARD_X.Y came with version X.Y.0 (HIDCARD_1 with 1.0.0).
    set(node ${CMAKE_MATCH_1})
    set(since "${CMAKE_MATCH_2}.0.0")
    if(CMAKE_MATCH_4)
      set(since "${CMAKE_MATCH_2}.${CMAKE_MATCH_4}.0")
    endif()
    string(APPEND symbols " ${node}@${node} ${since}\n")
  elseif(line MATCHES "^ *(hidcard_[a-z0-9_]+);")
    string(APPEND symbols " ${CMAKE_MATCH_1}@${node} ${since}\n")
  endif()
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/symbols "${symbols}")
list(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/symbols)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/staged_files.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/drop_ldconfig_calls.cmake)

include(CPack)
