#!/usr/bin/env bash
# Runs the in-VM test suite on the real Linux HID stack: boots Debian's cloud
# kernel in QEMU with a small initramfs (busybox, hid.ko, hid-generic.ko,
# uhid.ko, the test programs and what they link), runs every test program
# inside and prints one line: "VM: N passed, M failed".  Exits non-zero when
# a test failed, the VM did not finish in time, or nothing could be run.
#
#   vm/run-vm-test.sh            build tree: build/ (made if missing)
#   HIDCARD_VM_BUILD=DIR         another build tree
#   HIDCARD_VM_KVM=0|1|auto      hardware acceleration (auto: try, fall back)
#   HIDCARD_VM_TIMEOUT=SECONDS   bound of the whole VM run (default 600)
#   HIDCARD_VM_VERBOSE=1         print the VM's console as it runs
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${HIDCARD_VM_BUILD:-$root/build}
work=$build/vm-work
timeout_s=${HIDCARD_VM_TIMEOUT:-600}
kvm=${HIDCARD_VM_KVM:-auto}

say() { echo "vm: $*" >&2; }
die() { echo "VM: 0 passed, 1 failed ($*)"; exit 1; }

# --- tools (Debian packages; installed when missing, which needs root) ---
need=()
command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
# The static build: the initramfs has no C library for busybox.
dpkg -s busybox-static >/dev/null 2>&1 || need+=(busybox-static)
command -v cpio >/dev/null || need+=(cpio)
[ -f /usr/include/hidapi/hidapi.h ] || need+=(libhidapi-dev)
if [ ${#need[@]} -gt 0 ]; then
    [ "$(id -u)" = 0 ] || die "missing packages ${need[*]} and not root to install them"
    say "installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null ||
        { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; } ||
        die "cannot install ${need[*]}"
fi

# --- the programs ---
# Configured again, so that packages installed just now are found.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake "$build" >/dev/null
else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
mkdir -p "$work"
cmake --build "$build" -j "${HIDCARD_VM_JOBS:-4}" >"$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log" >&2; die "build failed, see $work/build.log"; }

# --- the kernel: Debian's cloud kernel package, unpacked, never installed ---
kpkg=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null |
    sed -n 's/.*Depends: \(linux-image-[^ ]*-cloud-amd64\).*/\1/p' | head -n1)
[ -n "$kpkg" ] || die "apt-cache knows no linux-image-cloud-amd64 (run apt-get update)"
kdir=$work/$kpkg
if [ ! -f "$kdir/done" ]; then
    say "downloading $kpkg"
    rm -rf "$kdir" && mkdir -p "$kdir/deb"
    # apt drops privileges to _apt for downloads: let it write there.
    chmod 777 "$kdir/deb"
    (cd "$kdir/deb" && apt-get download -q "$kpkg" >/dev/null 2>&1) ||
        (cd "$kdir/deb" && apt-get download -q -o APT::Sandbox::User=root "$kpkg" >/dev/null) ||
        die "cannot download $kpkg"
    dpkg-deb -x "$kdir"/deb/*.deb "$kdir/root"
    touch "$kdir/done"
fi
vmlinuz=$(ls "$kdir"/root/boot/vmlinuz-* | head -n1)
moddir=$(ls -d "$kdir"/root/lib/modules/* | head -n1)

# --- the initramfs ---
rd=$work/initramfs
rm -rf "$rd"
mkdir -p "$rd"/{bin,dev,proc,sys,tmp,tests,lib/modules}
cp /bin/busybox "$rd/bin/busybox"
for m in hid hid-generic uhid; do
    src=$(find "$moddir" -name "$m.ko" -o -name "$m.ko.xz" -o -name "$m.ko.zst" -o -name "$m.ko.gz" | head -n1)
    [ -n "$src" ] || die "kernel package has no $m.ko"
    # busybox insmod takes plain modules only.
    case $src in
    *.xz) xz -dc "$src" >"$rd/lib/modules/$m.ko" ;;
    *.zst) zstd -qdc "$src" >"$rd/lib/modules/$m.ko" ;;
    *.gz) gzip -dc "$src" >"$rd/lib/modules/$m.ko" ;;
    *) cp "$src" "$rd/lib/modules/$m.ko" ;;
    esac
done
install -m 755 "$here/init.sh" "$rd/init"

# Every vm_* test program and vmbench_* benchmark, and the project's
# programs the tests run; each
# with the shared libraries it links (none for the static ones), at the
# paths the loader looks for them.
copy_with_libs() {
    install -m 755 "$1" "$2"
    local lib to
    for lib in $(ldd "$1" 2>/dev/null | grep -o '/[^ ]*' || true); do
        # The tree's own libraries go to /lib (the VM's init points the
        # loader there): their build path may lie under a mount point.
        case $lib in
        "$build"/*) to=/lib/$(basename "$lib") ;;
        *) to=$lib ;;
        esac
        [ -e "$rd$to" ] || { mkdir -p "$rd$(dirname "$to")" && cp -L "$lib" "$rd$to"; }
    done
}
: >"$rd/tests/order"
: >"$rd/tests/benches"
for p in "$build"/bin/vm_* "$build"/bin/vmbench_*; do
    [ -x "$p" ] || continue
    copy_with_libs "$p" "$rd/tests/"
    case $(basename "$p") in
    vmbench_*) basename "$p" >>"$rd/tests/benches" ;;
    *) basename "$p" >>"$rd/tests/order" ;;
    esac
done
[ -s "$rd/tests/order" ] || die "no vm_* test program in $build/bin"
for p in hidcardsim hidcardcmd; do
    [ -x "$build/bin/$p" ] && copy_with_libs "$build/bin/$p" "$rd/bin/"
done
# The smoke test first: when it fails, nothing else can pass.
sort -o "$rd/tests/order" "$rd/tests/order"
if grep -qx vm_uhid_smoke "$rd/tests/order"; then
    { echo vm_uhid_smoke; grep -vx vm_uhid_smoke "$rd/tests/order" || true; } >"$rd/tests/order.new"
    mv "$rd/tests/order.new" "$rd/tests/order"
fi
(cd "$rd" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

# --- boot ---
log=$work/console.log
boot() { # $1: accelerator, $2: seconds it may take to boot; 0 once the VM printed its tally
    : >"$log"
    local accel=(-accel tcg)
    [ "$1" = kvm ] && accel=(-enable-kvm -cpu host)
    say "booting ($1), console in $log"
    timeout "$timeout_s" qemu-system-x86_64 "${accel[@]}" -m 1024 -smp 2 \
        -nographic -no-reboot -nic none \
        -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
        -append "console=ttyS0 quiet panic=-1" </dev/null >"$log" 2>&1 &
    local pid=$! waited=0
    if [ "${HIDCARD_VM_VERBOSE:-0}" = 1 ]; then tail -f "$log" --pid=$pid >&2 & fi
    # A stalled accelerator shows as no boot in time.
    while kill -0 $pid 2>/dev/null; do
        if [ $waited -ge "$2" ] && ! grep -q VM-BOOTED "$log"; then
            kill $pid 2>/dev/null
            break
        fi
        sleep 1
        waited=$((waited + 1))
    done
    wait $pid 2>/dev/null || true
    grep -q 'VM-RESULT' "$log"
}
start=$SECONDS
use_kvm=0
if [ "$kvm" = 1 ] || { [ "$kvm" = auto ] && [ -r /dev/kvm ] && [ -w /dev/kvm ]; }; then use_kvm=1; fi
# Nested KVM can stall right after the firmware; the kernel boots to /init
# in a few seconds, so 15 s without a word means a stall.
if [ $use_kvm = 1 ] && boot kvm 15; then
    :
elif [ $use_kvm = 1 ] && grep -q VM-BOOTED "$log"; then
    : # it booted with KVM and then failed or timed out: that is the result
else
    boot tcg "$timeout_s" || true
fi

# The console carries terminal control codes and CRs: match anywhere.
tr -d '\r' <"$log" | grep -ao 'VM-PEER .*' | sed 's/^VM-PEER /VM peer: /' || true
tally=$(tr -d '\r' <"$log" | grep -ao 'VM-RESULT passed=[0-9]* failed=[0-9]*' | tail -n1)
if [ -z "$tally" ]; then
    tail -n 40 "$log" >&2
    die "the VM gave no result within ${timeout_s} s; console in $log"
fi
passed=${tally#*passed=}
passed=${passed%% *}
failed=${tally##*failed=}
if [ "$failed" != 0 ] || [ "$passed" = 0 ]; then
    tr -d '\r' <"$log" | grep -a -E '\[  FAILED  \]|Failure|VM-ERROR|VM-DONE .* status [^0]' >&2 || true
    say "console in $log"
fi
echo "VM: $passed passed, $failed failed"
say "run took $((SECONDS - start)) s"
[ "$failed" = 0 ] && [ "$passed" != 0 ]
