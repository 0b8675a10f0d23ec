#!/usr/bin/env bash
# The labgrid plugin under labgrid's own pytest plugin, on the virtual bus of
# kv-vboard-host. Debian's labgrid is Debian's python3's: the tests run under
# /usr/bin/python3, whatever python3 comes first on PATH.
#   run_labgrid_test.sh SCENARIO VBOARD_HOST KVBOOT SOURCE_DIR
# SCENARIO: rack, limits, stop or two-at-once.
set -uo pipefail
scenario=$1 host=$2 kvboot=$3 source=$4
python=/usr/bin/python3
here=$source/tests/labgrid

"$python" -c 'import labgrid, pytest' 2>/dev/null ||
    { echo "FAIL: $python has no labgrid or pytest (scripts/install-deps installs python3-labgrid and python3-pytest)"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; sed 's/^/  host: /' "$tmp/host.err"; exit 1; }
# Each line of the host's report that must be there, whole.
reported() {
    local line
    for line in "$@"; do
        grep -qxF "kv-vboard-host: $line" "$tmp/host.err" || fail "the host does not report: $line"
    done
}

# A command on the host's bus, in $tmp; the host's report goes to $tmp/host.err.
# The plugin comes from the source tree, imported by its path as from the package.
samples=$tmp
on_host() {
    (cd "$tmp" &&
        LG_KVBOOT_LABGRID=$source/labgrid/kvboot_labgrid.py LG_KVBOOT=$kvboot LG_SAMPLES=$samples \
        PYTHONDONTWRITEBYTECODE=1 umockdev-wrapper "$host" "$@" 2>"$tmp/host.err")
}
pytest=("$python" -m pytest -p no:cacheprovider -v -W ignore::DeprecationWarning)
lg_pytest=("${pytest[@]}" --lg-env "$here/rack.yaml")
booted="the board booted: BL2 was served 3 requests and ended"

case $scenario in
rack)
    on_host --boards 2 --out "$tmp" --timeout 240 -- "${lg_pytest[@]}" "$here/test_rack.py" ||
        fail "pytest of test_rack.py (under kv-vboard-host --boards 2) ended with status $?"
    # Board 2 booted once (the strategy found it booted), board 1 was never even started.
    reported "board 2: $booted" "the board did not boot: BL2 was never started (no run request reached the boot ROM)"

    # A board that refuses the load request; the host checks that kvboot sent what the
    # capture's host did (status 123 otherwise).
    on_host --replay "$source/tests/captures/refused.pcap" --out "$tmp" --timeout 240 -- \
        "${lg_pytest[@]}" "$here/test_refused.py" ||
        fail "pytest of test_refused.py (under kv-vboard-host --replay refused.pcap) ended with status $?"
    echo "labgrid rack: board 2 booted through labgrid, board 1 left alone; a refusal is kvboot's message"
    ;;
limits)
    on_host --boards 4 --restart-ms 8000 --out "$tmp" --timeout 240 -- \
        "${lg_pytest[@]}" "$here/test_limits.py" "$here/test_remote_words.py" ||
        fail "pytest of test_limits.py and test_remote_words.py ended with status $?"
    # Board 1 was stopped in BL2's pause; board 2 booted once, through the ssh stand-in;
    # board 3 booted once, then was stopped in BL2's pause after its erase; board 4
    # booted once, and the strategy left it so.
    reported "the board did not boot: BL2 was served 0 of 3 requests" "board 2: $booted" "board 3: $booted" \
        "board 4: $booted" "each board comes back 8000 ms after it leaves the bus"
    echo "labgrid limits: kvboot ended at the drivers' timeout; an odd image name reached it as one word"
    ;;
stop)
    on_host --boards 4 --hold-identity 2000 --out "$tmp" --timeout 240 -- "${pytest[@]}" "$here/test_stop.py" ||
        fail "pytest of test_stop.py (under kv-vboard-host --boards 4 --hold-identity 2000) ended with status $?"
    # Boards 1 and 2 booted once, by the run after the stop; on 3 and 4 BL2 was started,
    # and no stopped kvboot went on to serve it.
    reported "$booted" "board 2: $booted" "board 3: the board did not boot: BL2 was served 0 of 3 requests" \
        "board 4: the board did not boot: BL2 was served 0 of 3 requests"
    echo "labgrid stop: a pytest stopped by SIGTERM or SIGKILL left no kvboot, and the board was free for the next; one stopped in the wait for a board ended at once"
    ;;
two-at-once)
    # A rack with one image: every board boots it, so each place's image is that one.
    "$python" -c 'import os, sys; sys.stdout.buffer.write(os.urandom(5 * 65536 + 4321))' >"$tmp/rack.bin"
    samples=$tmp/one
    mkdir "$samples" && ln "$tmp/rack.bin" "$samples/demo-image-1.bin" && ln "$tmp/rack.bin" "$samples/demo-image-2.bin"
    on_host --boards 2 --image "$tmp/rack.bin" --timeout 240 -- "${pytest[@]}" "$here/test_two_at_once.py" ||
        fail "pytest of test_two_at_once.py (under kv-vboard-host --boards 2) ended with status $?"
    reported "the board booted: BL2 was served 5 requests and ended" "board 2: the board booted: BL2 was served 5 requests and ended" \
        "the board ended in Maskrom mode (1b8e:c003)"
    echo "labgrid two at once: two pytests took a board each to fastboot mode and back, at the same time"
    ;;
*)
    echo "FAIL: unknown scenario $scenario"
    exit 1
    ;;
esac
