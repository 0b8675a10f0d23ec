#!/usr/bin/env bash
# The udev rule under udevadm test, on an emulated bus (umockdev): the devices it
# gives the seat's user, and those it leaves alone. udevadm reads its rules from the
# system's folders and writes its database under /run, so both are folders of
# the test's own, mounted in a mount namespace of its own: nothing of the machine
# is read from there or changes.
#   test_udev_rule.sh RULE_FILE
set -uo pipefail
rule=$1

command -v udevadm >/dev/null || { echo "SKIP: no udevadm (Debian package udev)"; exit 77; }
command -v umockdev-run >/dev/null || { echo "SKIP: no umockdev-run"; exit 77; }
[ -d /etc/udev/rules.d ] || { echo "SKIP: no /etc/udev/rules.d"; exit 77; }
# As root a mount namespace will do; otherwise a user namespace brings one.
if unshare -m true 2>/dev/null; then ns=(unshare -m)
elif unshare -rm true 2>/dev/null; then ns=(unshare -rm)
else echo "SKIP: no mount namespace for the test"; exit 77; fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/rules" "$tmp/run"
cp "$rule" "$tmp/rules/"

# A device record: NAME VID PID SERIAL (- for none) INTERFACE (class subclass
# protocol as 6 hex digits).
record() {
    local name=$1 vid=$2 pid=$3 serial=$4 iface=$5 n=$6
    # Device descriptor, then one configuration with one interface and two bulk endpoints.
    local dev="12010002000000 40${vid:2:2}${vid:0:2}${pid:2:2}${pid:0:2}0001010203 01"
    local cfg="0902200001010080fa 09040000 02${iface}00 07058102000200 07050102000200"
    {
        echo "P: /devices/pci0000:00/0000:00:14.0/usb201/201-$n"
        echo "N: bus/usb/201/00$n"
        echo "E: DEVNAME=/dev/bus/usb/201/00$n"
        echo "E: DEVTYPE=usb_device"
        echo "E: SUBSYSTEM=usb"
        echo "E: BUSNUM=201"
        echo "E: DEVNUM=00$n"
        echo "A: idVendor=$vid"
        echo "A: idProduct=$pid"
        [ "$serial" = - ] || echo "A: serial=$serial"
        echo "A: busnum=201"
        echo "A: devnum=$n"
        echo "H: descriptors=${dev// /}${cfg// /}"
    } > "$tmp/$name.umockdev"
}

failures=0
# NAME WANTED(uaccess|none) VID PID SERIAL INTERFACE
check() {
    local name=$1 want=$2 n=$((++count))
    record "$name" "$3" "$4" "$5" "$6" "$n"
    local out
    rm -rf "$tmp/run" && mkdir "$tmp/run"
    out=$("${ns[@]}" sh -c 'mount --bind "$1" /etc/udev/rules.d &&
            mount --bind "$2" /run && exec umockdev-run -d "$3" -- udevadm test --action=add "$4"' sh \
            "$tmp/rules" "$tmp/run" "$tmp/$name.umockdev" "/sys/devices/pci0000:00/0000:00:14.0/usb201/201-$n" 2>&1)
    if ! grep -q "Reading rules file: /etc/udev/rules.d/$(basename "$rule")" <<<"$out"; then
        echo "FAIL: $name: udevadm did not read the rule"; echo "$out" | tail -20; failures=$((failures + 1)); return
    fi
    local got=none
    grep -Eq '^TAGS=.*:uaccess:' <<<"$out" && got=uaccess
    if [ "$got" = "$want" ]; then
        echo "ok: $name: $got"
    else
        echo "FAIL: $name: $got, expected $want"; grep -E '^(TAGS|ID_USB_INTERFACES|ID_SERIAL)=' <<<"$out"
        failures=$((failures + 1))
    fi
}
count=0

check "boot ROM (Maskrom mode)"                uaccess 1b8e c003 -                  ff0000
check "USB disk mode"                          none    1b8e 2200 -                  080650
check "the board in fastboot mode"             uaccess 18d1 4ee0 AMLG12A-KELMO-VESK ff4203
check "the board's other serial"               uaccess 18d1 4ee0 1234567890         ff4203
check "another vendor's fastboot device"       none    0bb4 0c01 0123456789ABCDEF   ff4203
check "the board's serial, not fastboot"       none    18d1 4ee0 AMLG12A-KELMO-VESK ff4201

[ "$failures" -eq 0 ] && echo "all cases pass" || { echo "$failures failed"; exit 1; }
