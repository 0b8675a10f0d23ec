#!/usr/bin/env bash
# The board in Maskrom mode before WinUSB is bound, under Wine: the virtual board on
# an emulated bus around a Wine server of its own, whose USB driver then lists the
# boot ROM with no service bound, as Windows does. The board's model and Wine's view
# of it (test_win_bus.exe), and kvboot.exe as the zip ships it, with a stand-in
# fastboot.exe that lists nothing: each says the board is there without its driver,
# and how to bind it, where without the board they say Not detected.
#
# usage: no_driver.sh BUILD VBOARD_HOST STAND_IN WINE_RUN
set -uo pipefail
build=$1 host=$2 stand_in=$3 wine_run=$4
tmp=$(mktemp -d)
app=$tmp/app
# A prefix of the test's own: its server must start inside the testbed.
export WINEPREFIX=$build/wine-usb
cleanup() {
    "$wine_run" --server -k 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
fatal() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$app" >/dev/null || fatal "the install failed"
cp "$stand_in" "$app/win32/fastboot.exe"
# Made here, outside the testbed: a first start of a prefix takes a while.
"$wine_run" --server -k 2>/dev/null
"$wine_run" wineboot --init >/dev/null 2>&1
# Wine keeps a device it has once seen in its device list, as present, across runs of
# its server (Windows lists only what is attached): the board of an earlier run goes.
"$wine_run" reg delete 'HKLM\System\CurrentControlSet\Enum\USB\VID_1B8E&PID_C003' /f >/dev/null 2>&1
"$wine_run" --server -k 2>/dev/null

# Without the board: nothing of a driver.
out=$(cd "$tmp" && "$wine_run" "$app/kvboot.exe" status 2>&1 | tr -d '\r')
[ "$out" = "Not detected" ] || fatal "kvboot status without the board said: $out"
"$wine_run" --server -k 2>/dev/null

# The commands run inside the testbed, each of them bounded; the host's own limit
# ends the rest.
cat >"$tmp/on-bus.sh" <<SCRIPT
set -u
failed=0
fail() { echo "FAIL: \$*"; failed=1; }
cd "$tmp"
"$wine_run" wineboot --init >/dev/null 2>&1
timeout 200 "$wine_run" "$build/tests/windows/test_win_bus.exe" || fail "test_win_bus"
line="kvboot: the board is in Maskrom mode but has no WinUSB driver, so it cannot be reached: bind WinUSB to USB 1b8e:c003 once with Zadig, as README.txt says"
out=\$(timeout 60 env -u WINEPATH "$wine_run" "$app/kvboot.exe" status 2>"$tmp/err" | tr -d '\r')
[ "\$out" = "Not detected" ] && [ "\$(tr -d '\r' <"$tmp/err")" = "\$line" ] ||
    fail "kvboot status with the board said: \$out / \$(cat "$tmp/err")"
head -c 70000 /dev/zero >"$tmp/image.bin"
out=\$(timeout 60 env -u WINEPATH "$wine_run" "$app/kvboot.exe" run "$tmp/image.bin" 2>&1 | tr -d '\r')
[ "\$out" = "\$line" ] || fail "kvboot run with the board said: \$out"
"$wine_run" --server -k
exit \$failed
SCRIPT
umockdev-wrapper "$host" --out "$tmp" --timeout 280 -- bash "$tmp/on-bus.sh" 2>"$tmp/host.log"
status=$?
[ "$status" -eq 0 ] || fatal "on the bus (status $status): $(cat "$tmp/host.log")"
echo "the board without its driver under Wine: passed"
