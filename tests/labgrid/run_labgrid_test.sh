#!/usr/bin/env bash
# The labgrid plugin under labgrid's own pytest plugin, on the virtual bus of
# kv-vboard-host. Debian's labgrid is Debian's python3's: the tests run under
# /usr/bin/python3, whatever python3 comes first on PATH.
#   run_labgrid_test.sh VBOARD_HOST KVBOOT SOURCE_DIR
set -uo pipefail
host=$1 kvboot=$2 source=$3
python=/usr/bin/python3
here=$source/tests/labgrid

"$python" -c 'import labgrid, pytest' 2>/dev/null ||
    { echo "FAIL: $python has no labgrid or pytest (scripts/install-deps installs python3-labgrid and python3-pytest)"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; sed 's/^/  host: /' "$tmp/host.err"; exit 1; }

# The plugin from the source tree, imported by its path as from the package.
lg_pytest() {
    local test=$1; shift
    (cd "$tmp" &&
        LG_KVBOOT_LABGRID=$source/labgrid/kvboot_labgrid.py LG_KVBOOT=$kvboot LG_SAMPLES=$tmp PYTHONDONTWRITEBYTECODE=1 \
        umockdev-wrapper "$host" "$@" --out "$tmp" --timeout 240 -- \
        "$python" -m pytest -p no:cacheprovider -v -W ignore::DeprecationWarning \
            --lg-env "$here/rack.yaml" "$here/$test" 2>"$tmp/host.err")
}

lg_pytest test_rack.py --boards 2
rc=$?
[ "$rc" -eq 0 ] || fail "pytest of test_rack.py (under kv-vboard-host --boards 2) ended with status $rc"
# The host's report: board 2 booted, board 1 was never even started.
grep -qx 'kv-vboard-host: board 2: the board booted: BL2 was served 3 requests and ended' "$tmp/host.err" ||
    fail "the host does not report board 2 booted"
grep -qx 'kv-vboard-host: the board did not boot: BL2 was never started (no run request reached the boot ROM)' "$tmp/host.err" ||
    fail "the host reports board 1 as other than never started"

# A board that refuses the load request; the host checks that kvboot sent what the
# capture's host did (status 123 otherwise).
lg_pytest test_refused.py --replay "$source/tests/captures/refused.pcap"
rc=$?
[ "$rc" -eq 0 ] || fail "pytest of test_refused.py (under kv-vboard-host --replay refused.pcap) ended with status $rc"
echo "labgrid rack: board 2 booted through labgrid, board 1 left alone; a refusal is kvboot's message"
