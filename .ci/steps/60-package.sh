set -euo pipefail
# The Debian package: build a tree for /usr, pack it with CPack, check its
# control data and contents, unpack it into a scratch root (never into this
# machine's own /usr, which later runs would pick up), then build and run the
# consumers and hidcard-doctor against the unpacked files and hidcardsim.
apt-get install -y -qq --no-install-recommends dpkg-dev file >/dev/null

build=build-deb
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DHIDCARD_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/hidcard_*.deb)
dpkg-deb --info "$deb"

fail() { echo "FAILED: $*"; exit 1; }
depends=$(dpkg-deb --field "$deb" Depends)
for dep in libc6 libstdc++6 python3; do
    [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
# Every program and man page the tree builds is in the package.
expected="usr/lib/udev/rules.d/70-hidcard.rules usr/include/hidcard/hidcard.h
    usr/bin/hidcard-doctor usr/lib/python3/dist-packages/hidcard/__init__.py"
for program in hidcardcmd hidcardsim; do
    [ ! -f "$program/main.cpp" ] || expected+=" usr/bin/$program"
done
[ ! -f mqtt/main.cpp ] || expected+=" usr/bin/hidcard-mqtt
    usr/lib/systemd/system/hidcard-mqtt.service usr/share/doc/hidcard/examples/hidcard-mqtt.toml"
for page in doc/*.scd; do
    page=$(basename "$page" .scd)
    expected+=" usr/share/man/man${page##*.}/$page.gz"
done
for file in $expected; do
    grep -qx "\./$file" <<<"$contents" || fail "the package lacks /$file"
done
grep -q 'libhidcard\.so\.1 ->' <<<"$(dpkg-deb --contents "$deb")" || fail "no libhidcard.so.1 link"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
tests/packaging/consumers.sh "$root" /usr "$PWD"

# The packaged programs: hidcardcmd against the packaged library, and
# hidcard-doctor, which finds the packaged library and binding itself.
libdir=$(dirname "$(find "$root/usr/lib" -name libhidcard.so.1)")
reply=$(LD_LIBRARY_PATH=$libdir "$root/usr/bin/hidcardsim" -c 2 -- \
    "$root/usr/bin/hidcardcmd" -b 2 -c "get_max_report_interval")
[ "$reply" = "OK MAX=100" ] || fail "hidcardcmd answered '$reply'"
"$root/usr/bin/hidcardsim" -c 0 -- "$root/usr/bin/hidcard-doctor"
echo "package: all checks passed"
