set -euo pipefail
# The in-VM suite on the real Linux HID stack (installs QEMU, busybox and the
# kernel package it needs; plain emulation when KVM does not work).
vm/run-vm-test.sh
