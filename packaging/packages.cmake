# The Debian packages, one entry each: every file the tree installs belongs
# to one install COMPONENT, and each component is one package.
#
#   hidcard_package(COMPONENT PACKAGE SECTION section [ARCHITECTURE all]
#                   [DEPENDS "..."] [RECOMMENDS "..."] [MAN pages...]
#                   SUMMARY "one line" DESCRIPTION "the long text")
#
# DEPENDS lists what dpkg-shlibdeps cannot see (it adds the system's shared
# libraries that the package's programs link, but not libhidcard1, which is
# built alongside: a package whose programs link it names it); @VERSION@
# stands for the version being built.  MAN names the man pages of doc/ (NAME.SECTION) that the
# package carries; a page named nowhere goes with the tools.
# A program adds its package: install its files with COMPONENT <name>, then
# add one hidcard_package(<name> hidcard-<name> ...) entry below (see README).

function(hidcard_package component package)
  cmake_parse_arguments(P "" "SECTION;ARCHITECTURE;DEPENDS;RECOMMENDS;SUMMARY;DESCRIPTION"
    "MAN" ${ARGN})
  if(NOT P_SECTION OR NOT P_SUMMARY OR NOT P_DESCRIPTION)
    message(FATAL_ERROR "hidcard_package(${component}): SECTION, SUMMARY and DESCRIPTION are needed")
  endif()
  set_property(GLOBAL APPEND PROPERTY HIDCARD_PACKAGES ${component})
  foreach(field PACKAGE SECTION ARCHITECTURE DEPENDS RECOMMENDS SUMMARY DESCRIPTION)
    if(field STREQUAL "PACKAGE")
      set(value ${package})
    else()
      set(value "${P_${field}}")
    endif()
    set_property(GLOBAL PROPERTY HIDCARD_PACKAGE_${component}_${field} "${value}")
  endforeach()
  foreach(page ${P_MAN})
    set_property(GLOBAL PROPERTY HIDCARD_MAN_COMPONENT_${page} ${component})
  endforeach()
endfunction()

# hidcard_man_component(PAGE VAR): the component that installs man page PAGE.
function(hidcard_man_component page var)
  get_property(component GLOBAL PROPERTY HIDCARD_MAN_COMPONENT_${page})
  if(NOT component)
    set(component tools)
  endif()
  set(${var} ${component} PARENT_SCOPE)
endfunction()

hidcard_package(runtime libhidcard1 SECTION libs
  SUMMARY "library to drive K8055 USB input/output cards"
  DESCRIPTION "libhidcard drives up to four K8055 USB cards: their digital and analog
inputs, counters, digital and PWM outputs, through the kernel's hidraw
devices.  No call waits for ever; every failure says why.
.
This package holds the shared library.")

hidcard_package(dev libhidcard-dev SECTION libdevel
  DEPENDS "libhidcard1 (= @VERSION@)"
  MAN hidcard.3
  SUMMARY "library to drive K8055 USB input/output cards - development files"
  DESCRIPTION "libhidcard drives up to four K8055 USB cards: their digital and analog
inputs, counters, digital and PWM outputs, through the kernel's hidraw
devices.
.
This package holds what programs are built with: the header, the
pkg-config file, the CMake package (find_package(hidcard)), the static
library and the manual page hidcard(3).")

hidcard_package(tools hidcard-tools SECTION electronics
  DEPENDS "libhidcard1 (= @VERSION@), python3, python3-hidcard (= @VERSION@)"
  RECOMMENDS "udev"
  MAN hidcardcmd.1 hidcardsim.1 hidcard-doctor.1
  SUMMARY "programs for K8055 USB input/output cards"
  DESCRIPTION "hidcardcmd offers the operations of one K8055 card as text commands,
for a person or a script; hidcardsim emulates cards, so that programs
run without hardware; hidcard-doctor finds out why a card does not work
and says how to fix it.  The udev rule gives the user at the seat and the
group plugdev access to the cards.")

hidcard_package(python python3-hidcard SECTION python ARCHITECTURE all
  DEPENDS "python3:any, libhidcard1 (>= @VERSION@)"
  SUMMARY "Python binding of libhidcard for K8055 USB input/output cards"
  DESCRIPTION "libhidcard drives up to four K8055 USB cards: their digital and analog
inputs, counters, digital and PWM outputs.
.
This package holds the Python 3 module hidcard, a binding of the library
through ctypes.")

hidcard_package(mqtt hidcard-mqtt SECTION net
  DEPENDS "libhidcard1 (= @VERSION@)"
  MAN hidcard-mqtt.8
  SUMMARY "K8055 USB input/output cards on an MQTT broker"
  DESCRIPTION "hidcard-mqtt bridges every K8055 card of a machine to an MQTT broker:
inputs, outputs and settings as retained JSON messages, commands through
set topics (checked, and read back from the card), availability that
follows unplug and plug, and Home Assistant discovery with one device per
card.  MQTT 5 and 3.1.1, TLS, passwords and client certificates; a
hardened systemd unit is included.")
