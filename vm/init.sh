#!/bin/busybox sh
# /init of the test VM: mount what the kernel does not, load the HID modules,
# run every test program in /tests, then the benchmarks, print the tally
# and power off.
/bin/busybox --install -s /bin
export PATH=/bin:/tests HOME=/tmp LD_LIBRARY_PATH=/lib
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
echo "VM-BOOTED"

# The unpacked kernel package has no modules.dep: load in dependency order.
for m in hid hid-generic uhid; do
    insmod /lib/modules/$m.ko || echo "VM-ERROR insmod $m failed"
done

passed=0
failed=0
for t in $(cat /tests/order); do
    echo "VM-RUN $t"
    timeout 300 /tests/$t > /tmp/out 2>&1
    rc=$?
    cat /tmp/out
    p=$(sed -n 's/.*\[  PASSED  \] \([0-9]*\) test.*/\1/p' /tmp/out)
    f=$(sed -n 's/.*\[  FAILED  \] \([0-9]*\) test.*/\1/p' /tmp/out)
    if [ -z "$p$f" ]; then
        # Not a test program (or it died before its summary): one case.
        if [ $rc -eq 0 ]; then p=1; else f=1; fi
    elif [ $rc -ne 0 ] && [ -z "$f" ]; then
        f=1
    fi
    passed=$((passed + ${p:-0}))
    failed=$((failed + ${f:-0}))
    echo "VM-DONE $t status $rc"
done
# Benchmarks print their figures; only a failure counts.
for b in $(cat /tests/benches); do
    echo "VM-RUN $b"
    timeout 300 /tests/$b || { echo "VM-ERROR $b failed"; failed=$((failed + 1)); }
done
echo "VM-RESULT passed=$passed failed=$failed"
sync
poweroff -f || reboot -f
