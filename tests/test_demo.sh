#!/usr/bin/env bash
# kv-vboard-host, the board behind `make demo`, run as a user runs it: the real kvboot
# or the real window as its child, its report on standard error and its exit status.
#
# usage: test_demo.sh host|window WRAPPER HOST KVBOOT WINDOW
set -uo pipefail

group=$1 wrapper=$2 host=$3 kvboot=$4 window=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
ok() { passed=$((passed + 1)); }

# Runs the host under the wrapper, for at most two minutes (a host that hangs is
# killed: 137); sets $rc, $out, $err. $limits, when set, are ulimit's options for it.
run() {
    (if [ -n "${limits:-}" ]; then ulimit $limits; fi; exec timeout -s KILL 120 "$wrapper" "$host" "$@") >"$tmp/out" 2>"$tmp/err"
    rc=$?
    out=$(cat "$tmp/out")
    err=$(cat "$tmp/err")
}
show() { printf -- '--- exit %s\n--- stdout:\n%s\n--- stderr:\n%s\n' "$rc" "$out" "$err"; }
expect() {  # NAME WANTED_RC STDERR_PATTERN...
    local name=$1 want=$2 p bad=
    shift 2
    [ "$rc" = "$want" ] || bad="exit $rc, expected $want"
    for p in "$@"; do
        grep -qF -- "$p" <<<"$err" || bad="${bad:+$bad; }no \"$p\" on stderr"
    done
    if [ -n "$bad" ]; then fail "$name: $bad"; show; else ok; fi
}

host_cases() {
    export KVBOOT_BL2_PAUSE_MS=0

    # The demo's path: a sample image written, kvboot boots the board with it.
    run --out "$tmp/demo" --timeout 120 -- "$kvboot" run "$tmp/demo/demo-image.bin"
    expect "sample boots" 0 "in 3 requests" "exited with status 0" \
        "the board booted: BL2 was served 3 requests and ended"
    grep -qxF "[BL2 END]" <<<"$out" || fail "sample boots: no [BL2 END] from kvboot"
    size=$(stat -c %s "$tmp/demo/demo-image.bin" 2>/dev/null)
    [ "$size" = 262144 ] || fail "sample image has ${size:-no} bytes, expected 64 KiB + 192 KiB"

    # How the board ended is told once it has moved: kvboot ends with BL2's last
    # answer, before the board leaves the boot ROM.
    local after ending
    while read -r after ending; do
        run --out "$tmp/demo" --after-boot "$after" --timeout 120 -- "$kvboot" run "$tmp/demo/demo-image.bin"
        expect "after a boot, $after" 0 "the board booted" "$ending"
    done <<'EOF'
fastboot the board ended in fastboot mode (18d1:4ee0)
usbdisk the board ended in USB disk mode (1b8e:2200)
maskrom the board ended in Maskrom mode (1b8e:c003)
gone the board has left the bus
EOF

    # An image of one's own; the one request reaches past its end.
    head -c 100000 /dev/urandom >"$tmp/own.bin"
    run --image "$tmp/own.bin" --timeout 120 -- "$kvboot" run "$tmp/own.bin"
    expect "own image boots" 0 "(100000 bytes)" "in 1 request" \
        "the board booted: BL2 was served 1 request and ended"

    # BL2 checks the bytes: the sample with one byte changed does not boot it, though
    # kvboot, like a host facing a real board, cannot tell; the host says where.
    cp "$tmp/demo/demo-image.bin" "$tmp/other.bin"
    printf "\\$(printf '%03o' $(( ($(od -An -tu1 -j 70000 -N 1 "$tmp/other.bin") + 1) % 256 )))" |
        dd of="$tmp/other.bin" bs=1 seek=70000 conv=notrunc status=none
    run --out "$tmp/demo" --timeout 120 -- "$kvboot" run "$tmp/other.bin"
    expect "wrong image" 0 "exited with status 0" \
        "the board did not boot: request 0 (length 65536, offset 65536): transfer 0 byte 4464 (image offset 70000)"

    # The board is where the child looks, in each mode, as kvboot (and so the window)
    # reports it.
    local mode want
    while read -r mode want; do
        run --mode "$mode" --out "$tmp/modes" --timeout 120 -- "$kvboot" status
        expect "mode $mode" 0 "exited with status 0"
        [ "$out" = "$want" ] || { fail "mode $mode: kvboot status says \"$out\", expected \"$want\""; show; }
    done <<'EOF'
maskrom Maskrom mode
usbdisk USB disk mode
fastboot Fastboot mode
EOF

    # The command's status comes back, and what the board did is told all the same.
    run --out "$tmp/demo" -- sh -c 'exit 3'
    expect "status passed on" 3 "exited with status 3" \
        "the board did not boot: BL2 was never started"
    run --out "$tmp/demo" -- sh -c 'kill -USR1 $$'
    expect "killed by a signal" 138 "was killed by signal 10 (SIGUSR1)"

    # Failures of the host itself, each named. Files that are no regular files are
    # refused without being opened: a writer waiting on the FIFO stays waiting, and
    # so does a reader on the one the capture would go to.
    chmod -x "$tmp/own.bin"
    head -c 65536 /dev/zero >"$tmp/small.bin"
    mkfifo "$tmp/fifo-in" "$tmp/fifo-out"
    (exec 3>"$tmp/fifo-in"; echo opened >"$tmp/fifo-in.opened") &
    local writer=$!
    (exec 3<"$tmp/fifo-out"; echo opened >"$tmp/fifo-out.opened") &
    local reader=$!
    while IFS='|' read -r name want pattern args; do
        eval "run $args"
        expect "$name" "$want" "$pattern"
    done <<EOF
no such command|127|cannot run no-such-command-kv: No such file or directory|--out "$tmp/demo" -- no-such-command-kv
not executable|126|cannot run $tmp/own.bin: Permission denied|--out "$tmp/demo" -- "$tmp/own.bin"
no command|125|no command given after --|--out "$tmp/demo" --
unknown mode|125|unknown mode "dfu"|--mode dfu -- true
image too small|125|has 65536 bytes: the boot ROM takes the first 65536|--image "$tmp/small.bin" -- true
missing image|125|cannot open the image $tmp/none.bin: No such file or directory|--image "$tmp/none.bin" -- true
image a FIFO|125|cannot open the image $tmp/fifo-in: not a regular file|--image "$tmp/fifo-in" -- true
image a device|125|cannot open the image /dev/zero: not a regular file|--image /dev/zero -- true
image a folder|125|cannot open the image $tmp: not a regular file|--image "$tmp" -- true
capture to replay a FIFO|125|cannot read the capture $tmp/fifo-in: not a regular file|--replay "$tmp/fifo-in" -- true
capture to write a FIFO|125|cannot write the capture $tmp/fifo-out: not a regular file|--out "$tmp/demo" --pcap "$tmp/fifo-out" -- true
capture to write a device|125|cannot write the capture /dev/full: not a regular file|--out "$tmp/demo" --pcap /dev/full -- true
EOF
    [ -e "$tmp/fifo-in.opened" ] && fail "the image's FIFO was opened"
    [ -e "$tmp/fifo-out.opened" ] && fail "the capture's FIFO was opened"
    kill -9 "$writer" "$reader" 2>/dev/null
    wait "$writer" "$reader" 2>/dev/null
    # Refused by its size before a byte is read: reading it would take more memory
    # than the host is given here.
    truncate -s 5G "$tmp/huge.bin"
    # AddressSanitizer reserves terabytes of address space for its shadow: a host
    # built with it cannot start under such a limit, and is only checked for the words.
    if grep -q __asan_init "$host"; then
        run --image "$tmp/huge.bin" -- true
    else
        limits="-v 1000000" run --image "$tmp/huge.bin" -- true
    fi
    expect "image too large" 125 "$tmp/huge.bin is larger than 4 GiB"
    rm -f "$tmp/huge.bin"
    # A capture that the file system takes only in part is a failure, named.
    (trap '' XFSZ; limits="-f 16" run --image "$tmp/own.bin" --pcap "$tmp/cut.pcap" --timeout 60 -- "$kvboot" run "$tmp/own.bin"
     expect "capture cut short" 125 "the board booted" "cannot write the capture $tmp/cut.pcap: it is cut short: File too large"
     echo "$passed $failed" >"$tmp/counts")
    read -r passed failed <"$tmp/counts"
    rc=0 out= err=$(KVBOOT_BL2_PAUSE_MS=0 "$host" --out "$tmp/demo" -- true 2>&1) || rc=$?
    expect "without the wrapper" 125 "run it as \`umockdev-wrapper kv-vboard-host"

    # Bounded waits: a command past --timeout is stopped; one that ignores SIGTERM is
    # killed after its grace period; both end the host.
    run --out "$tmp/demo" --timeout 1 -- sleep 600
    expect "timeout" 124 "did not end within 1 s: stopping it" "was killed by signal 15 (SIGTERM)"
    run --out "$tmp/demo" --timeout 1 -- sh -c 'trap "" TERM; exec sleep 600'
    expect "grace" 124 "still running 10 s after it was asked to end: killing it" \
        "was killed by signal 9 (SIGKILL)"

    # A signal to the host goes to the command, and the host outlives it to report.
    "$wrapper" "$host" --out "$tmp/demo" -- sleep 600 2>"$tmp/err" &
    local pid=$! i
    for i in $(seq 300); do grep -q "a board in" "$tmp/err" && break; sleep 0.1; done
    kill -TERM "$pid"
    wait "$pid"
    rc=$? out= err=$(cat "$tmp/err")
    expect "signal passed on" 143 "was killed by signal 15 (SIGTERM)" "the board did not boot"
}

# The real window on the board: it starts and keeps running until the host's time
# limit stops it; it ends on the SIGTERM with the one line that names it.
window_cases() {
    export QT_QPA_PLATFORM=offscreen
    run --out "$tmp/demo" --timeout 3 -- "$window"
    expect "window" 124 "did not end within 3 s" "kv-usb-boot-helper: stopped by SIGTERM" "exited with status 143"
    if [ "$(grep -c "kv-usb-boot-helper:" <<<"$err")" != 1 ]; then fail "window reported more than its stop"; show; fi
}

case $group in
    host) host_cases ;;
    window) window_cases ;;
    *) echo "unknown group $group"; exit 2 ;;
esac
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
