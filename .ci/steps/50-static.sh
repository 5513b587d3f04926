set -euo pipefail
# The static library: a tree configured with BUILD_SHARED_LIBS=OFF builds
# libhidcard.a and links hidcardcmd with it; that hidcardcmd must need no
# libhidcard.so at run time and must drive an emulated card.
build=build-static
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DHIDCARD_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target hidcardcmd hidcardsim

fail() { echo "FAILED: $*"; exit 1; }
[ -f "$build/lib/libhidcard.a" ] || fail "no $build/lib/libhidcard.a"
[ ! -e "$build/lib/libhidcard.so.1" ] || fail "a static-only tree built the shared library"
needed=$(ldd "$build/bin/hidcardcmd")
[[ $needed != *libhidcard* ]] || fail "the static hidcardcmd loads libhidcard.so: $needed"
[[ $(nm --defined-only "$build/bin/hidcardcmd") == *" T hidcard_open"* ]] ||
    fail "hidcard_open is not linked into hidcardcmd"

reply=$("$build/bin/hidcardsim" -c 1 -- env -u LD_LIBRARY_PATH "$build/bin/hidcardcmd" -b 1 \
    -c "get_max_report_interval")
[ "$reply" = "OK MAX=100" ] || fail "the static hidcardcmd answered '$reply'"
listed=$("$build/bin/hidcardsim" -c 0,3 -- "$build/bin/hidcardcmd" -l)
[ "$listed" = "BOARDS 0 3" ] || fail "the static hidcardcmd listed '$listed'"
echo "static: hidcardcmd linked with libhidcard.a drives the emulated cards"
