set -euo pipefail
# The test command of README.md: the plain build, every test, and the VM
# test on the real Linux HID stack.
scripts/test.sh
