#!/usr/bin/env bash
# kvboot.exe and the window as the zip ships them, under Wine: installed into a
# folder of their own, with a stand-in for fastboot.exe in win32\. The
# window starts with no argument and no setting, under an Xvfb of the test's own and
# a Wine prefix of its own (a prefix's desktop stays on the display it started on),
# shows the board's state from the stand-ins, and erases the board through them.
#
# usage: programs.sh BUILD STAND_IN WINE_RUN
set -uo pipefail
build=$1 stand_in=$2 wine_run=$3
tmp=$(mktemp -d)
app=$tmp/app
export WINEPREFIX=$build/wine-window
pids=()
cleanup() {
    local p
    "$wine_run" --server -k 2>/dev/null
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
fatal() { echo "FAIL: $*"; exit 1; }
# shellcheck source=../support/until_true.sh
. "$(dirname "$0")/../support/until_true.sh"

cmake --install "$build" --prefix "$app" >/dev/null || fatal "the install failed"
for f in kv-usb-boot-helper.exe kvboot.exe kelmo.png Qt6Core.dll libusb-1.0.dll platforms/qwindows.dll \
         styles/qwindowsvistastyle.dll libstdc++-6.dll libssp-0.dll win32/README.txt README.txt \
         licenses/README.txt licenses/kv-usb-boot-helper.txt; do
    [ -f "$app/$f" ] || fail "the zip has no $f"
done
# The licences: the project's as it is, and the texts of each library's.
cmp -s <(tr -d '\r' <"$app/licenses/kv-usb-boot-helper.txt") "$(dirname "$0")/../../LICENSE" ||
    fail "licenses\\kv-usb-boot-helper.txt is not the project's LICENSE"
while read -r file words; do
    grep -qF "$words" "$app/licenses/$file" 2>/dev/null || fail "licenses\\$file lacks '$words'"
done <<'EOF'
LGPL-3.txt GNU LESSER GENERAL PUBLIC LICENSE
LGPL-3.txt Version 3, 29 June 2007
GPL-3.txt GNU GENERAL PUBLIC LICENSE
GPL-3.txt Version 3, 29 June 2007
LGPL-2.1.txt Version 2.1, February 1999
GCC-runtime.txt GCC RUNTIME LIBRARY EXCEPTION
GCC-runtime.txt Version 3.1, 31 March 2009
Qt.txt License: LGPL-3
libusb.txt LGPL
MinGW-w64-runtime.txt Files: mingw-w64-libraries/winpthreads/*
EOF
# Every library in the zip has its licence named, and every file named is there.
for dll in $(cd "$app" && find . -name '*.dll' -printf '%f\n'); do
    grep -qF "$dll" "$app/licenses/README.txt" || fail "licenses\\README.txt does not name $dll"
done
for file in $(grep -o '^[A-Za-z0-9.-]*\.txt' "$app/licenses/README.txt"); do
    [ -f "$app/licenses/$file" ] || fail "licenses\\README.txt names $file, which the zip lacks"
done
# Windows' line ends in every text file: old Notepad shows a line without its CR as
# one with the next.
while IFS= read -r -d '' txt; do
    { [ -s "$txt" ] && ! grep -q $'[^\r]$\|^$' "$txt" && [ -z "$(tail -c 1 "$txt" | tr -d '\n')" ]; } ||
        fail "${txt#"$app"/} has lines without CR LF"
done < <(find "$app" -name '*.txt' -print0)
# The programs keep their resource (icon, version, manifest) through the strip.
for exe in kv-usb-boot-helper.exe kvboot.exe; do
    x86_64-w64-mingw32-objdump -h "$app/$exe" | grep -q ' \.rsrc ' || fail "$exe has no resource in the zip"
done
# The X server first: the prefix's desktop starts with the first Wine program and
# keeps the display it found then.
unset WAYLAND_DISPLAY
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
until_true 10 test -s "$tmp/display" || fatal "Xvfb did not start: $(cat "$tmp/xvfb.log")"
export DISPLAY=":$(head -n 1 "$tmp/display")"
"$wine_run" --server -k 2>/dev/null
"$wine_run" wineboot --init >/dev/null 2>&1
# Text smoothed as Windows smooths it by default (ClearType); Wine's default draws it
# unsmoothed, which breaks up Tahoma's larger sizes.
for v in 'FontSmoothing /d 2' 'FontSmoothingType /t REG_DWORD /d 2' 'FontSmoothingOrientation /t REG_DWORD /d 1'; do
    # shellcheck disable=SC2086
    "$wine_run" reg add 'HKCU\Control Panel\Desktop' /v $v /f >/dev/null 2>&1 || fail "setting font smoothing ($v)"
done
# Only the installed DLLs: no WINEPATH into the build's prefix. Console output comes
# with CR LF.
run() { env -u WINEPATH "$wine_run" "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }

# ---- kvboot
out=$(cd "$tmp" && run "$app/kvboot.exe" --help) || fail "kvboot --help failed"
grep -q '^Usage: kvboot' <<<"$out" || fail "kvboot --help: $out"
out=$(cd "$tmp" && run "$app/kvboot.exe" status 2>"$tmp/err")
[ "$out" = "Not detected" ] || fail "kvboot status without tools: '$out'"
# Where the tool was looked for, in Windows' own form.
grep -qF 'app\win32\fastboot.exe not found' "$tmp/err" || fail "kvboot status without tools said: $(cat "$tmp/err")"
# Windows' own advice: where fastboot.exe goes and what goes with it.
out=$(cd "$tmp" && run "$app/kvboot.exe" erase 2>&1)
grep -qF "app\win32\fastboot.exe not found: fastboot mode cannot be seen; put fastboot.exe from Android's platform \
tools for Windows into win32\ beside the program, with its DLLs (AdbWinApi.dll, AdbWinUsbApi.dll); nothing was sent" \
    <<<"$out" && ! grep -q Debian <<<"$out" || fail "kvboot erase without tools said: $out"
out=$(cd "$tmp" && run "$app/kvboot.exe" identify 2>&1)
grep -q 'Device not found' <<<"$out" || fail "kvboot identify: '$out'"

# dump and load: what they check of their files before any board, in Windows' paths
# and names. Each row: exit status, then a line that must be in what kvboot said.
mkdir "$tmp/afolder"
head -c 100 /dev/zero > "$tmp/odd.bin"
head -c 128 /dev/zero > "$tmp/even.bin"
printf 'kept' > "$tmp/kept.bin"
memory_row() {
    local want_rc=$1 want=$2; shift 2
    out=$(cd "$tmp" && run "$app/kvboot.exe" "$@" 2>&1)
    local rc=$?
    [ "$rc" = "$want_rc" ] && grep -qF -- "$want" <<<"$out" || fail "kvboot $* (exit $rc): $out"
}
memory_row 1 "cannot write afolder: not a regular file but a folder, which a dump would replace" dump 0 64 afolder
memory_row 1 "cannot write NUL:" dump 0 64 NUL
memory_row 1 "cannot write CON:" dump 0 64 CON
memory_row 2 "LEN 100 is not a multiple of the block length, 64" dump 0 100 kept.bin
memory_row 1 "Device not found" dump 0 64 kept.bin
memory_row 1 "Device not found" dump 0 64 new.bin
memory_row 1 "Cannot read missing.bin:" load 0 missing.bin
memory_row 1 "Cannot read afolder: not a regular file" load 0 afolder
memory_row 2 "the size of odd.bin, 100 bytes, is not a multiple of the block length, 64" load 0 odd.bin
memory_row 1 "Cannot load even.bin at 0xffffffc0: it has 128 bytes" load 0xFFFFFFC0 even.bin
memory_row 1 "Device not found" load 0 even.bin
# A dump that found no board leaves the file it names as it was, and makes none.
[ "$(cat "$tmp/kept.bin")" = kept ] || fail "a failed dump changed kept.bin"
[ -e "$tmp/new.bin" ] && fail "a failed dump made new.bin"
[ -d "$tmp/afolder" ] || fail "a refused dump replaced the folder"

cp "$stand_in" "$app/win32/fastboot.exe"
printf 'AMLG12A-KELMO-VESK\tfastboot\r\n' > "$app/win32/fastboot.out"
out=$(cd "$tmp" && run "$app/kvboot.exe" status 2>&1)
[ "$out" = "Fastboot mode" ] || fail "kvboot status with the stand-ins: '$out'"
erased() { [ "$(grep -c '^-s AMLG12A-KELMO-VESK ' "$app/win32/fastboot.calls" 2>/dev/null)" = 7 ]; }
# fastboot.exe tells no port: two boards are refused without --port advice, which
# could name neither, and nothing is sent.
printf 'AMLG12A-KELMO-VESK\tfastboot\r\nAMLG12A-KELMO-VESK\tfastboot\r\n' > "$app/win32/fastboot.out"
two="kvboot: 2 boards found, and fastboot tells no port here (on Windows it never does), so only one board in \
fastboot mode at a time can be erased; unplug the others
  -  Fastboot mode (AMLG12A-KELMO-VESK)
  -  Fastboot mode (AMLG12A-KELMO-VESK)"
out=$(cd "$tmp" && run "$app/kvboot.exe" erase 2>&1 | tr -d '\r')
[ "$out" = "$two"$'\nnothing was sent' ] || fail "kvboot erase with two boards and no ports said: $out"
out=$(cd "$tmp" && run "$app/kvboot.exe" status 2>&1 | tr -d '\r')
[ "$out" = "$two" ] || fail "kvboot status with two boards and no ports said: $out"
grep -q '^-s' "$app/win32/fastboot.calls" && fail "kvboot sent with two boards: $(cat "$app/win32/fastboot.calls")"
printf 'AMLG12A-KELMO-VESK\tfastboot\r\n' > "$app/win32/fastboot.out"
rm -f "$app/win32/fastboot.calls"
out=$(cd "$tmp" && run "$app/kvboot.exe" erase 2>&1) || fail "kvboot erase: $out"
erased || fail "kvboot erase sent: $(cat "$app/win32/fastboot.calls")"

# ---- The window's words from cmd.exe: a windowed program has no console of its own,
# so they reach the console it was started from only once it attaches to it. A stand-in
# for cmd.exe runs it from a console (Wine's needs a terminal, so under script(1), 200
# columns wide so that no line wraps) and reports what the console shows.
from_console() {
    local report="$tmp/console"
    rm -f "$report"
    timeout 120 script -qec "stty cols 200; $(printf '%q ' env -u WINEPATH "$wine_run" \
        "$build/tests/windows/console_parent.exe" --report "Z:$report" "$@")" /dev/null >/dev/null
    tr -d '\r' <"$report" 2>/dev/null
}
window="Z:$app/kv-usb-boot-helper.exe"
# Into a file, as "> help.txt" sends it, the text stays where it was sent.
out=$(from_console --stdout "Z:$tmp/help.txt" "$window" --help)
[ "$out" = "exit 0" ] || fail "the window's --help into a file showed on the console: $out"
help=$(tr -d '\r' <"$tmp/help.txt")
grep -q '^Usage: kv-usb-boot-helper ' <<<"$help" || fail "the window's --help into a file: $help"
out=$(from_console "$window" --help)
[ "$out" = "$help"$'\nexit 0' ] || fail "the window's --help on the console: $out"
out=$(from_console "$window" --version)
[ "$out" = $'kv-usb-boot-helper 1.0.0\nexit 0' ] || fail "the window's --version on the console: $out"
out=$(from_console "$window" --port 1-x)
grep -q '^kv-usb-boot-helper: .*1-x' <<<"$out" && [ "${out##*$'\n'}" = "exit 2" ] ||
    fail "the window's usage error on the console: $out"

# ---- The window
rm -f "$app/win32/fastboot.calls"
(cd "$tmp" && exec env -u WINEPATH "$wine_run" "$app/kv-usb-boot-helper.exe") >"$tmp/window.log" 2>&1 &
pids+=($!)
win=
window_up() { win=$(timeout 5 xdotool search --onlyvisible --name '^KV USB Boot Helper V1\.0\.0$' 2>/dev/null | head -n 1); [ -n "$win" ]; }
until_true 60 window_up || fatal "the window did not appear; its output: $(cat "$tmp/window.log")"
# The state check asks the stand-ins, again and again.
probed() { [ "$(grep -c '^devices -l$' "$app/win32/fastboot.calls" 2>/dev/null)" -ge 3 ]; }
until_true 20 probed || fail "the window did not ask fastboot.exe for devices"
[ -n "${KV_WINE_SCREENSHOT:-}" ] && { sleep 1; timeout 20 import -window "$win" "$KV_WINE_SCREENSHOT"; }
# Erase is enabled only in Fastboot mode. Select has the focus at the start; Run
# (disabled with no file) is passed over, so Tab reaches Erase, and Space presses it.
timeout 10 xdotool windowfocus --sync "$win" || fail "the window took no focus"
timeout 10 xdotool key Tab space
until_true 30 erased || fail "the window's Erase sent: $(grep -v '^devices -l$' "$app/win32/fastboot.calls")"

# Closed as a user closes it (Alt+F4 is Windows' own, without a window manager too),
# the program ends by itself.
window_pid=${pids[-1]}
timeout 10 xdotool key alt+F4
gone() { ! kill -0 "$window_pid" 2>/dev/null; }
until_true 20 gone || fail "the window did not end once closed"
wait "$window_pid" 2>/dev/null || fail "the window ended with status $?: $(cat "$tmp/window.log")"

[ "$failed" -eq 0 ] && echo "kvboot and the window under Wine: passed"
exit $((failed > 0))
