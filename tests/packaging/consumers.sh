#!/bin/sh
# consumers.sh ROOT PREFIX SOURCE_DIR: build the example program against the
# hidcard installed under ROOT (a scratch root, or empty) with prefix PREFIX,
# once through pkg-config and once through find_package(hidcard) (and with
# the static library, where it is installed), and run the builds and the
# Python example (with the installed binding) against the installed
# hidcardsim.
set -eu
root=$1 prefix=$2 src=$3
inst=$root$prefix
work=$(mktemp -d "${TMPDIR:-/tmp}/hidcard-consumers.XXXXXX")
trap 'rm -rf "$work"' EXIT

pc=$(find "$inst" -name hidcard.pc | head -n 1)
[ -n "$pc" ] || { echo "FAILED: no hidcard.pc under $inst"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
pydir=$(echo "$inst"/lib/python3*/dist-packages)

# Through pkg-config; the sysroot makes the file's paths point into ROOT.
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
[ -z "$root" ] || export PKG_CONFIG_SYSROOT_DIR="$root"
# shellcheck disable=SC2046 # pkg-config's output is a list of words
cc -std=c11 -Wall -Wextra -Werror "$src/examples/walk_lights.c" \
    $(pkg-config --cflags --libs hidcard) -o "$work/walk_lights_pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror "$src/examples/watch_cards.cpp" \
    $(pkg-config --cflags --libs hidcard) -o "$work/watch_cards_cxx_pkgconfig"

# Through find_package, with the examples' own CMake project.
cmake -S "$src/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$inst" \
    -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }

# With the static library where it is installed: the program must need no
# libhidcard.so at all.
examples="$work/walk_lights_pkgconfig|$work/cmake/walk_lights"
watchers="$work/cmake/watch_cards|$work/watch_cards_cxx_pkgconfig"
if [ -f "$libdir/libhidcard.a" ]; then
    cmake -S "$src/examples" -B "$work/static" -DCMAKE_PREFIX_PATH="$inst" \
        -DCMAKE_BUILD_TYPE=Release -DHIDCARD_EXAMPLES_STATIC=ON >"$work/static.log" 2>&1 &&
        cmake --build "$work/static" >>"$work/static.log" 2>&1 || { cat "$work/static.log"; exit 1; }
    if ldd "$work/static/walk_lights" | grep -q libhidcard; then
        echo "FAILED: the example linked with libhidcard.a loads libhidcard.so"
        exit 1
    fi
    examples="$examples|$work/static/walk_lights"
    watchers="$watchers|$work/static/watch_cards_cxx"
fi

LD_LIBRARY_PATH=$libdir
export LD_LIBRARY_PATH
for exe in "$work/walk_lights_pkgconfig" "$work/cmake/walk_lights" \
    "$work/watch_cards_cxx_pkgconfig" "$work/cmake/watch_cards_cxx"; do
    used=$(ldd "$exe" | sed -n 's/.*libhidcard.so.1 => \([^ ]*\).*/\1/p')
    case $used in
    "$inst"/*) ;;
    *) echo "FAILED: $exe uses the library at '$used', not the installed one"; exit 1 ;;
    esac
done

cd "$src/tests/examples"
HIDCARD_BIN_DIR=$inst/bin \
PYTHONPATH=$pydir:$src/tests/python \
PYTHONDONTWRITEBYTECODE=1 \
HIDCARD_EXAMPLES="$examples|python3 $src/examples/walk_lights.py" \
    python3 -m unittest test_examples
HIDCARD_BIN_DIR=$inst/bin \
PYTHONPATH=$pydir:$src/tests/python \
PYTHONDONTWRITEBYTECODE=1 \
HIDCARD_WATCHERS="$watchers|python3 $src/examples/watch_cards_asyncio.py" \
    python3 -m unittest test_watch_cards
