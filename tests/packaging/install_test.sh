#!/bin/sh
# install_test.sh BUILD_DIR SOURCE_DIR PROGRAMS PAGES: install the build into a scratch
# prefix, check that every file lies where it belongs (library, its links and
# SONAME, header, pkg-config file, CMake package, programs, man pages, udev
# rule, Python binding), then build and run the consumers against it.
# PROGRAMS and PAGES are the programs and man pages (man1/NAME.1) that the
# tree builds, separated by blanks.
set -eu
build=$1 src=$2 programs=$3 pages=$4
prefix=$(mktemp -d "${TMPDIR:-/tmp}/hidcard-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

failed=0
check() { # check DESCRIPTION COMMAND...: run COMMAND, report when it fails
    what=$1; shift
    if ! "$@" >/dev/null 2>&1; then
        echo "FAILED: $what"
        failed=1
    fi
}
is_link_to() { [ -L "$1" ] && [ "$(readlink "$1")" = "$2" ]; }
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }

lib=$prefix/lib
check "library file" test -f "$lib/libhidcard.so.1.2.0"
check "libhidcard.so.1 -> libhidcard.so.1.2.0" is_link_to "$lib/libhidcard.so.1" libhidcard.so.1.2.0
check "libhidcard.so -> libhidcard.so.1" is_link_to "$lib/libhidcard.so" libhidcard.so.1
check "SONAME libhidcard.so.1" test "$(soname "$lib/libhidcard.so.1.2.0")" = libhidcard.so.1
check "library has no run path" sh -c "! readelf -d '$lib/libhidcard.so.1.2.0' | grep -q 'R.*PATH'"
check "header" cmp "$src/hidcard/hidcard.h" "$prefix/include/hidcard/hidcard.h"
check "C++ header" cmp "$src/hidcard/hidcard.hpp" "$prefix/include/hidcard/hidcard.hpp"
for program in $programs; do
    check "program $program" test -x "$prefix/bin/$program"
done
if command -v scdoc >/dev/null; then
    for page in $pages; do
        check "man page $page" test -s "$prefix/share/man/$page"
    done
fi
check "udev rule" cmp "$src/packaging/70-hidcard.rules" "$prefix/lib/udev/rules.d/70-hidcard.rules"
check "pkg-config version" test "$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --modversion hidcard)" = 1.2.0
check "pkg-config prefix" test "$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --variable=prefix hidcard)" = "$prefix"
check "CMake package" test -f "$lib/cmake/hidcard/hidcardConfig.cmake"
check "Python binding" sh -c "cd / && PYTHONPATH='$(echo "$prefix"/lib/python3*/dist-packages)' python3 -c 'import hidcard'"
check "hidcard-doctor runs" "$prefix/bin/hidcard-doctor" --help
case " $programs " in *" hidcard-mqtt "*)
    check "hidcard-mqtt runs" "$prefix/bin/hidcard-mqtt" --check -n installed
    check "hidcard-mqtt unit" grep -qx "ExecStart=$prefix/bin/hidcard-mqtt" \
        "$prefix/lib/systemd/system/hidcard-mqtt.service"
    check "hidcard-mqtt example settings" test -f "$prefix/share/doc/hidcard-mqtt/examples/hidcard-mqtt.toml"
esac

"$src/tests/packaging/consumers.sh" "" "$prefix" "$src" || failed=1
[ $failed = 0 ] && echo "install layout and consumers: all checks passed"
exit $failed
