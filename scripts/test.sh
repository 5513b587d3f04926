#!/usr/bin/env bash
# Builds one preset (default, asan, tsan) and runs its whole test suite.
# With the default preset it then runs the test on the real Linux HID stack
# (a VM), or says why it is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# Every skipped test or case is listed with its reason after the summary
# (from ctest's JUnit file, relative to the build directory).
build=build
[ "$preset" = default ] || build=build-$preset
status=0
ctest --preset "$preset" --output-junit ctest-junit.xml || status=$?
python3 scripts/skip_reasons.py "$build/ctest-junit.xml" || true
[ "$status" = 0 ] || exit "$status"

[ "$preset" = default ] || exit 0
missing=()
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
dpkg -s busybox-static >/dev/null 2>&1 || missing+=(busybox-static)
command -v cpio >/dev/null || missing+=(cpio)
[ -f /usr/include/hidapi/hidapi.h ] || missing+=(libhidapi-dev)
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIPPED: the VM test on the real HID stack needs ${missing[*]}" \
    "(sudo apt-get install -y ${missing[*]}, then scripts/test.sh or vm/run-vm-test.sh)"
  exit 0
fi
HIDCARD_VM_BUILD="$PWD/build" vm/run-vm-test.sh
