set -euo pipefail
# The Debian packages: build a tree for /usr (with the static library and
# Debian's build flags), pack it with CPack into one package per entry of
# packaging/packages.cmake, run lintian on each, check each package's
# Depends and contents, unpack them all into a scratch root (never into this
# machine's own /usr, which later runs would pick up), then build and run
# the consumers (pkg-config, find_package, the static library) and the
# packaged programs against the unpacked files and hidcardsim.
apt-get install -y -qq --no-install-recommends dpkg-dev file lintian >/dev/null

build=build-deb
rm -f "$build"/*.deb
# Debian's build flags, with every hardening feature; CMake reads no
# CPPFLAGS, so the preprocessor's (_FORTIFY_SOURCE) go with the compilers'.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DHIDCARD_BUILD_TESTS=OFF -DHIDCARD_STATIC=ON >/dev/null
cmake --build "$build"
(cd "$build" && cpack -G DEB)

fail() { echo "FAILED: $*"; exit 1; }
deb() { ls "$build/$1"_*.deb; }

# lintian: no error and no warning (each one that stays is explained in
# packaging/lintian/PACKAGE); its notes are shown.
echo "== lintian"
lintian --fail-on error,warning --display-info \
    "$build"/*.deb || fail "lintian found errors or warnings"
echo "lintian: no errors, no warnings"

# check_package PACKAGE DEPENDS... -- FILES...: the package's Depends holds
# each of DEPENDS (a name, or a name with its version) and it holds each
# of FILES (a path, or a pattern of the shell).
check_package() {
    local package=$1 file depends contents
    shift
    file=$(deb "$package")
    depends=$(dpkg-deb --field "$file" Depends)
    while [ "$1" != -- ]; do
        [[ ", $depends," == *", $1"[\ ,]* ]] || fail "$package: Depends lacks $1: $depends"
        shift
    done
    shift
    contents=$(dpkg-deb --contents "$file" | awk '{print $6}' | sed 's|^\./||')
    for file in "$@" "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz"; do
        # shellcheck disable=SC2053 # the file may be a pattern
        while read -r line; do [[ $line == $file ]] && continue 2; done <<<"$contents"
        fail "$package lacks /$file"
    done
    echo "$package: Depends and contents as they should be"
}

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(sed -n 's/^project(hidcard VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
lib=usr/lib/$multiarch
check_package libhidcard1 libc6 libstdc++6 -- "$lib/libhidcard.so.1" "$lib/libhidcard.so.$version"
check_package libhidcard-dev "libhidcard1 (= $version)" -- usr/include/hidcard/hidcard.h usr/include/hidcard/hidcard.hpp \
    "$lib/libhidcard.so" "$lib/libhidcard.a" "$lib/pkgconfig/hidcard.pc" \
    "$lib/cmake/hidcard/hidcardConfig.cmake" usr/share/man/man3/hidcard.3.gz
tools_files=(usr/bin/hidcard-doctor usr/lib/udev/rules.d/70-hidcard.rules)
for program in hidcardcmd hidcardsim; do
    [ ! -f "$program/main.cpp" ] || tools_files+=("usr/bin/$program")
done
# The man pages that packages.cmake gives the tools.
for page in $(sed -n '/^hidcard_package(tools /,/SUMMARY/s/^ *MAN //p' packaging/packages.cmake); do
    tools_files+=("usr/share/man/man${page##*.}/$page.gz")
done
check_package hidcard-tools "libhidcard1 (= $version)" python3 "python3-hidcard (= $version)" libc6 libedit2 \
    -- "${tools_files[@]}"
if [ -f hidcard-panel/main.cpp ]; then
    check_package hidcard-panel "libhidcard1 (= $version)" libcpp-httplib0.11 libc6 -- \
        usr/bin/hidcard-panel usr/share/man/man1/hidcard-panel.1.gz \
        usr/lib/systemd/user/hidcard-panel.service
fi
check_package python3-hidcard "libhidcard1 (>= $version)" python3:any -- \
    usr/lib/python3/dist-packages/hidcard/__init__.py usr/lib/python3/dist-packages/hidcard/py.typed
if [ -f mqtt/main.cpp ]; then
    check_package hidcard-mqtt "libhidcard1 (= $version)" libmosquitto1 libtomlplusplus3 -- \
        usr/bin/hidcard-mqtt usr/lib/systemd/system/hidcard-mqtt.service \
        usr/share/doc/hidcard-mqtt/examples/hidcard-mqtt.toml usr/share/man/man8/hidcard-mqtt.8.gz
    grep -qx "ExecStart=/usr/bin/hidcard-mqtt" <(dpkg-deb --fsys-tarfile "$(deb hidcard-mqtt)" |
        tar -xO ./usr/lib/systemd/system/hidcard-mqtt.service) || fail "hidcard-mqtt's unit runs another program"
fi
[ "$(dpkg-deb --field "$(deb python3-hidcard)" Architecture)" = all ] ||
    fail "python3-hidcard is not Architecture: all"
[ "$(dpkg-deb --field "$(deb hidcard-tools)" Recommends)" = udev ] || fail "hidcard-tools recommends no udev"
# The shared library's files are in libhidcard1 only; the link and the
# archive only in libhidcard-dev.
for package in libhidcard-dev hidcard-tools python3-hidcard hidcard-panel; do
    files=$(dpkg-deb --contents "$(deb "$package")" | awk '{print $6}')
    [[ $'\n'$files != *$'\n'./$lib/libhidcard.so.1* ]] || fail "$package holds a file of the shared library"
done
for package in libhidcard1 hidcard-tools python3-hidcard hidcard-panel; do
    files=$(dpkg-deb --contents "$(deb "$package")" | awk '{print $6}')
    [[ $files != *"/libhidcard.a"* && $'\n'$files != *$'\n'./$lib/libhidcard.so$'\n'* ]] ||
        fail "$package holds a file of libhidcard-dev"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for file in "$build"/*.deb; do
    dpkg-deb -x "$file" "$root"
done
tests/packaging/consumers.sh "$root" /usr "$PWD"

# The packaged programs: hidcardcmd against the packaged library, and
# hidcard-doctor, which finds the packaged library and binding itself.
libdir=$root/$lib
reply=$(LD_LIBRARY_PATH=$libdir "$root/usr/bin/hidcardsim" -c 2 -- \
    "$root/usr/bin/hidcardcmd" -b 2 -c "get_max_report_interval")
[ "$reply" = "OK MAX=100" ] || fail "hidcardcmd answered '$reply'"
"$root/usr/bin/hidcardsim" -c 0 -- "$root/usr/bin/hidcard-doctor"
if [ -f hidcard-panel/main.cpp ]; then
    LD_LIBRARY_PATH=$libdir "$root/usr/bin/hidcard-panel" -h | grep -q -- --token-file ||
        fail "the packaged hidcard-panel does not run"
fi
echo "package: all checks passed"
