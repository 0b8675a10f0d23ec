#!/usr/bin/env bash
# The real window under a real X server, as a user meets it: Xvfb, real X input from
# xdotool, the selection and the clipboard through xclip, the window on a virtual
# board through kv-vboard-host, the Qt file dialog. It moves the focus in and out of
# the log with Tab and Shift+Tab, boots the board with the sample image, reads the log back through the log's own menu (Select All, Copy),
# tries to change the log with the pointer, the menu and the keys, and has a Run of
# a 100-byte image fail.
#
# usage: e2e_window.sh WRAPPER HOST WINDOW
set -uo pipefail

wrapper=$1 host=$(realpath "$2") window=$(realpath "$3")
tmp=$(mktemp -d)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
passed=0 failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
ok() { passed=$((passed + 1)); }
fatal() {
    echo "FAIL: $*"
    [ -f "$tmp/session.err" ] && sed 's/^/  window: /' "$tmp/session.err"
    [ -s "$tmp/xvfb.log" ] && sed 's/^/  Xvfb: /' "$tmp/xvfb.log"
    exit 1
}

# shellcheck source=support/until_true.sh
. "$(dirname "$0")/support/until_true.sh"

# ---- The X server: a display number of its own, so that others can run beside it.
# -noreset: each xdotool call is a client of its own, and a server that resets as its
# last client leaves may drop the window's connection made meanwhile.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
until_true 10 test -s "$tmp/display" || fatal "Xvfb did not start: $(cat "$tmp/xvfb.log")"
export DISPLAY=":$(head -n 1 "$tmp/display")"
# The number is told once the server listens; the window starts only once it answers.
until_true 10 xdotool getdisplaygeometry >/dev/null 2>&1 ||
    fatal "Xvfb at $DISPLAY does not answer: $(cat "$tmp/xvfb.log")"
# Qt's own widgets and file dialog, whatever desktop the test was started from.
export QT_QPA_PLATFORM=xcb QT_QPA_PLATFORMTHEME=generic
unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP SESSION_MANAGER

# ---- The window
win= session=
visible_windows() { xdotool search --onlyvisible --class kv-usb-boot-helper 2>/dev/null | wc -l; }
windows_are() { [ "$(visible_windows)" = "$1" ]; }

window_up() {
    kill -0 "$session" 2>/dev/null || fatal "the window's host ended early"
    win=$(xdotool search --onlyvisible --name '^KV USB Boot Helper V1\.0\.0$' | head -n 1)
    [ -n "$win" ]
}

# Starts the window on a fresh virtual board in $tmp/$1 and gives it the keyboard.
# There is no window manager, so the window takes the focus when told; Select is
# the first button in the focus chain and has it then.
start_window() {
    mkdir -p "$tmp/$1"
    (cd "$tmp/$1" && exec "$wrapper" "$host" --timeout 60 -- "$window") 2>"$tmp/session.err" &
    session=$!
    pids+=("$session")
    until_true 20 window_up || fatal "the window did not appear"
    timeout 10 xdotool windowfocus --sync "$win" || fatal "the window did not take the focus"
    sleep 0.5
}

end_window() {
    kill -TERM "$session" 2>/dev/null
    wait "$session" 2>/dev/null
    until_true 10 windows_are 0 || fatal "the window stayed after its host ended"
}

# The file dialog, given the keyboard. With no window manager, a window that has just
# been mapped may not have the focus yet, and a key sent then goes to the main window.
dialog=
focus_dialog() {
    dialog=$(timeout 10 xdotool search --sync --onlyvisible --name '^Open$' | head -n 1)
    [ -n "$dialog" ] || fatal "no file dialog"
    timeout 10 xdotool windowfocus --sync "$dialog" || fatal "the file dialog did not take the focus"
}

# Presses key in the dialog until it closes; a key can be lost while the dialog is
# still taking the focus, or taken by the file name's completion list.
close_dialog() {
    local i
    for i in 1 2 3; do
        xdotool key "$1"
        until_true 5 windows_are 1 && break
        xdotool search --onlyvisible --name '^Open$' >/dev/null 2>&1 &&
            timeout 10 xdotool windowfocus --sync "$dialog"
    done
    windows_are 1 || fatal "the file dialog did not close"
    timeout 10 xdotool windowfocus --sync "$win" || fatal "the window did not take the focus"
}

# Select with the keyboard, the path typed into the dialog's file name, then Run:
# once a state check has enabled it, Tab moves from Select to Run.
select_and_run() {
    xdotool key space
    focus_dialog
    xdotool type --delay 5 "$1"
    close_dialog Return
    sleep 2
    xdotool key Tab space
}

# A point inside the log, away from its edges, in window coordinates.
log_x=300 log_y=320

# Opens the log's menu and presses key in it; a key that picks nothing leaves the
# menu open, and Escape closes it.
menu_side=0
menu_key() {
    local i
    # Two clicks close in time and place make a double click, which opens no menu:
    # each menu opens a little beside the last one.
    menu_side=$((40 - menu_side))
    for i in 1 2 3; do
        xdotool mousemove --window "$win" $((log_x + menu_side)) "$log_y" click 3
        until_true 2 windows_are 2 && break
    done
    windows_are 2 || fatal "no menu on the log"
    xdotool key "$1"
    windows_are 2 && xdotool key Escape
    until_true 5 windows_are 1 || fatal "the log's menu stayed open"
}

# What a selection holds ("" when nobody owns it); is it, or is it not, text.
clip() { timeout 5 xclip -o -selection "$1" 2>/dev/null; }
clip_is() { [ "$(clip "$1")" = "$2" ]; }
clip_is_not() { [ "$(clip "$1")" != "$2" ]; }

# Another program's text in a selection, until some program takes the selection.
# xclip is given as long as it lives to take it: its start is no part of the window,
# and on a loaded machine it has taken more than 5 s.
offer() {
    printf '%s' "$2" | timeout 30 xclip -quiet -i -selection "$1" >/dev/null 2>&1 &
    pids+=($!)
    until_true 25 clip_is "$1" "$2" || fatal "xclip did not take the $1 selection"
}

# Sets $log to the log's whole text, by Select All and Copy in its menu, read from
# the clipboard.
read_log() {
    offer clipboard "nothing copied"
    menu_key a
    menu_key c
    until_true 5 clip_is_not clipboard "nothing copied" ||
        fatal "Copy in the log's menu put nothing on the clipboard"
    log=$(clip clipboard)
}

# Reads the log until it holds the pattern, for at most about $1 seconds.
wait_for_log() {
    local i
    for i in $(seq "$1"); do
        read_log
        grep -qE -- "$2" <<<"$log" && return 0
        sleep 1
    done
    return 1
}

# ---- The keyboard goes through the window: Tab and Shift+Tab leave the log
# With no file selected, Run and Erase are disabled: the focus chain is Select, the
# log, and round to Select again. Space in the log does nothing; on Select it opens
# the file dialog.
dialog_opens() {
    xdotool key space
    until_true 5 windows_are 2 || return 1
    focus_dialog
    close_dialog Escape
    sleep 0.3
}
start_window keys
if dialog_opens; then ok; else fail "at start, Space does not open Select's dialog"; fi
for back in Tab shift+Tab; do
    xdotool key Tab space
    sleep 0.5
    if windows_are 1; then ok; else fail "one Tab from Select does not reach the log"; xdotool key Escape; fi
    xdotool key "$back"
    if dialog_opens; then ok; else fail "$back from the log does not reach Select: the focus is trapped in the log"; fi
done
end_window

# ---- A Run that boots the board, and a log that nothing but the program changes
start_window boot
image="$tmp/boot/demo-image.bin"
until_true 10 test -s "$image" || fatal "no sample image"
select_and_run "$image"
wait_for_log 30 'run done!|Run failed' || fatal "the Run did not end; the log: $log"
expected="----------  start run  ----------
Firmware Version:
ROM: 2.4 Stage: 1.3
Need Password: 0 Password OK: 1
Writing $image at 0xfffa0000...
[DONE]
Running at 0xfffa0000...
[DONE]
AMLC dataSize=65536, offset=65536, seq=0...
[DONE]
AMLC dataSize=65536, offset=131072, seq=1...
[DONE]
AMLC dataSize=65536, offset=196608, seq=2...
[DONE]
[BL2 END]
----------  run done!  ----------"
if [ "$log" = "$expected" ]; then ok; else fail "the boot's log is not as expected:"; diff <(echo "$expected") <(echo "$log"); fi

# Text of another program in the X selection and on the clipboard, for the middle
# button, the menu and the keys to paste.
offer primary "PASTED BY THE MIDDLE BUTTON"
offer clipboard "PASTED FROM THE CLIPBOARD"
xdotool mousemove --window "$win" "$log_x" "$log_y" click 1 click 2
xdotool mousemove --window "$win" 100 200 click 2
# Typing, and the editing keys of a text area.
xdotool type --delay 5 "typed"
xdotool key BackSpace Delete Return ctrl+Tab ctrl+v shift+Insert ctrl+z ctrl+y ctrl+x ctrl+a
# Qt's edit menu would offer Undo, Redo, Cut and Paste under these keys.
for k in u r t p; do menu_key "$k"; done
# With everything selected: what would replace, cut or delete the selection.
menu_key a
for k in p t; do menu_key "$k"; done
xdotool key Delete BackSpace
xdotool mousemove --window "$win" "$log_x" "$log_y" click 2
sleep 0.3
before=$log
read_log
if [ "$log" = "$before" ]; then ok; else fail "the user changed the log:"; diff <(echo "$before") <(echo "$log"); fi
end_window

# ---- A Run that fails says why, in the log as on standard error
start_window tiny
head -c 100 /dev/urandom >"$tmp/tiny/tiny.bin"
select_and_run "$tmp/tiny/tiny.bin"
wait_for_log 30 'run done!|Run failed' || fatal "the Run did not end; the log: $log"
# Its size breaks the boot ROM's block rule, which Select told already, in the same words.
last=$(tail -n 1 <<<"$log")
if [ "$(head -n 1 <<<"$log")" = "Select: Run will refuse this file: ${last#Run failed: }" ] &&
    [ "$(sed -n 2p <<<"$log")" = "----------  start run  ----------" ] && [[ $last == "Run failed: Cannot boot from "* ]] &&
    ! grep -q 'run done!' <<<"$log" && grep -qxF "kv-usb-boot-helper: $last" "$tmp/session.err"; then
    ok
else
    fail "a failed Run does not end with its cause:"
    echo "$log"
    sed 's/^/  stderr: /' "$tmp/session.err"
fi
end_window

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
