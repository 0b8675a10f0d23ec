#!/usr/bin/env bash
# scripts/install-deps on a machine where another program holds apt's locks, and
# with packages that dpkg knows in states other than installed. It runs in a
# throw-away root: this system's root under a copy-on-write overlay in a mount and
# PID namespace of its own, its apt sources replaced by a local folder with two
# small packages. The other program is the real dpkg, installing a package whose
# preinst holds it there until told to go on; apt-get update's lock is held by a
# process that takes it with fcntl, as apt does. Nothing reaches the network, and
# the host's files and package database are not touched.
#
# usage: test_install_deps.sh SOURCE_DIR
set -uo pipefail

script=$(readlink -f "$1/scripts/install-deps")
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root, for the mount namespace and the overlay"
    exit 77
fi
if ! unshare --mount --pid --fork true 2>/dev/null; then
    echo "skipped: no mount and PID namespaces here (unshare failed)"
    exit 77
fi

inside=$(cat <<'SH'
set -uo pipefail
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
deps=/tmp/install-deps
status() { dpkg-query -W -f='${db:Status-Status}' kv-deps-probe 2>/dev/null; }

# The local package source: kv-deps-probe, which the runs below ask for, and
# kv-deps-holder, whose preinst keeps dpkg (and its locks) busy until /tmp/go.
mkdir -p /tmp/repo
package() {   # NAME [PREINST]
    mkdir -p "/tmp/pkg/$1/DEBIAN"
    printf '%s\n' "Package: $1" 'Version: 1.0' 'Architecture: all' 'Maintainer: Test <test@example.org>' \
        'Description: install-deps test package' >"/tmp/pkg/$1/DEBIAN/control"
    if [ -n "${2:-}" ]; then printf '#!/bin/sh\n%s\n' "$2" >"/tmp/pkg/$1/DEBIAN/preinst"; chmod 755 "/tmp/pkg/$1/DEBIAN/preinst"; fi
    dpkg-deb --root-owner-group -b "/tmp/pkg/$1" "/tmp/repo/$1.deb" >/dev/null || exit 1
}
package kv-deps-probe
package kv-deps-holder 'touch /tmp/held; i=0; while [ ! -e /tmp/go ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done'
(cd /tmp/repo && dpkg-scanpackages . >Packages 2>/dev/null) || exit 1
rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
echo 'deb [trusted=yes] file:/tmp/repo ./' >/etc/apt/sources.list
apt-get update -qq || exit 1
if ! DEPS_LOCK_TIMEOUT=0 "$deps" >/tmp/err 2>&1 || grep -q installing /tmp/err; then
    cat /tmp/err
    echo "skipped: this system lacks packages that install-deps installs; run it once first"
    exit 77
fi

holder_pid=
# The fixture's own waits are long: on a busy machine dpkg takes seconds to start or
# to finish, and a dpkg killed in its work would leave the database broken for the
# runs after it.
hold_dpkg() {   # the real dpkg, busy in the holder's preinst
    rm -f /tmp/held /tmp/go
    dpkg -i /tmp/repo/kv-deps-holder.deb >/tmp/holder.log 2>&1 &
    holder_pid=$!
    for _ in $(seq 600); do [ -e /tmp/held ] && return; sleep 0.1; done
    cat /tmp/holder.log; fail "dpkg did not reach the holder's preinst"
}
hold_lists() {   # apt-get update's lock, taken the way apt takes it (fcntl F_SETLK)
    rm -f /tmp/held
    perl -e 'use Fcntl; open(my $f, ">>", "/var/lib/apt/lists/lock") or die;
             fcntl($f, F_SETLK, pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0)) or die "lock: $!";
             open(my $h, ">", "/tmp/held"); close $h; sleep 120' &
    holder_pid=$!
    for _ in $(seq 600); do [ -e /tmp/held ] && return; sleep 0.1; done
    fail "the lists lock was not taken"
}
release() {   # dpkg is let finish its install (within 60 s), the lists lock's holder is ended
    touch /tmp/go
    [ "$1" = lists ] && kill "$holder_pid" 2>/dev/null
    for _ in $(seq 600); do kill -0 "$holder_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$holder_pid" 2>/dev/null && { fail "the holder did not end"; kill -9 "$holder_pid"; }
    wait "$holder_pid" 2>/dev/null
    dpkg -r kv-deps-holder >/dev/null 2>&1
}
run() {   # TIMEOUT: install-deps kv-deps-probe; sets rc, took (s) and /tmp/err
    local start=$SECONDS
    DEPS_LOCK_TIMEOUT=$1 "$deps" kv-deps-probe 2>/tmp/err
    rc=$? took=$((SECONDS - start))
}
expect_err() { grep -qF -- "$2" /tmp/err || { cat /tmp/err; fail "$1: standard error lacks '$2'"; }; }

echo "== the lock held past the limit: a bounded wait, and the holder named"
for lock in dpkg lists; do
    "hold_$lock"
    [ "$lock" = dpkg ] && what="dpkg -i /tmp/repo/kv-deps-holder.deb" file=/var/lib/dpkg/lock-frontend
    [ "$lock" = lists ] && what="perl -e" file=/var/lib/apt/lists/lock
    run 2
    [ "$rc" -eq 1 ] || fail "$lock: status $rc, expected 1"
    # The limit is 2 s: well below 20, what ten times the limit would take.
    [ "$took" -ge 2 ] && [ "$took" -lt 15 ] || fail "$lock: gave up after $took s, with a limit of 2 s"
    expect_err "$lock" "gave up after 2 s: the package lock ($file) is still held by process $holder_pid ($what"
    [ "$(status)" = not-installed ] || [ -z "$(status)" ] || fail "$lock: kv-deps-probe is '$(status)' though the lock was held"
    release "$lock"
done

echo "== the lock let go within the limit: install-deps waits, then installs"
hold_dpkg
# The lock is let go once install-deps has said that it waits for it (however long
# it takes to get there), or after 60 s, when the check below names what it lacks.
waiting="is held by process $holder_pid (dpkg -i /tmp/repo/kv-deps-holder.deb); waiting up to 60 s"
rm -f /tmp/err
(for _ in $(seq 600); do grep -qF -- "$waiting" /tmp/err 2>/dev/null && break; sleep 0.1; done; touch /tmp/go) &
letgo_pid=$!
run 60
wait "$letgo_pid"
[ "$rc" -eq 0 ] || { cat /tmp/err; fail "released lock: status $rc, expected 0"; }
expect_err "released lock" "$waiting"
[ "$(status)" = installed ] || fail "released lock: kv-deps-probe is '$(status)', expected installed"
release dpkg

echo "== missing means not installed"
# dpkg's own record of the probe, set to each state in turn (as an interrupted run leaves it).
set_state() { sed -i "/^Package: kv-deps-probe\$/,/^\$/s/^Status: .*/Status: install ok $1/" /var/lib/dpkg/status; }
for state in half-configured unpacked half-installed installed; do
    set_state "$state"
    hold_dpkg   # nothing to install, so the lock is not even waited for
    run 60
    [ "$rc" -eq 0 ] || fail "$state: status $rc, expected 0"
    # install-deps says so whenever it waits; what it takes otherwise depends on the load.
    if grep -q "is held by" /tmp/err; then fail "$state: it waited for the lock: $(cat /tmp/err)"; fi
    if grep -q installing /tmp/err; then fail "$state: counted as missing: $(cat /tmp/err)"; fi
    if [ "$state" != installed ]; then expect_err "$state" "not fully configured: kv-deps-probe ($state)"
    elif [ -s /tmp/err ]; then fail "installed: said $(cat /tmp/err)"; fi
    release dpkg
done
for state in config-files not-installed; do
    dpkg --force-all -r kv-deps-probe >/dev/null 2>&1
    [ "$state" = not-installed ] && dpkg --purge kv-deps-probe >/dev/null 2>&1
    [ "$(status)" = "$state" ] || [ -z "$(status)" ] || fail "$state: the fixture left the probe '$(status)'"
    run 60
    [ "$rc" -eq 0 ] || { cat /tmp/err; fail "$state: status $rc, expected 0"; }
    expect_err "$state" "installing kv-deps-probe"
    [ "$(status)" = installed ] || fail "$state: kv-deps-probe is '$(status)' after install-deps"
done
echo "== --run asks for what building and running the programs need, and no more"
# One package of each set taken away; what each run sets out to install is read
# from its first line (the local source has neither, so the install itself fails).
for p in scdoc xclip; do dpkg --force-all -r "$p" >/dev/null 2>&1 || fail "the fixture could not remove $p"; done
while IFS='|' read -r args wants; do
    # shellcheck disable=SC2086
    DEPS_LOCK_TIMEOUT=0 "$deps" $args 2>/tmp/err
    [ "$(grep -m1 'installing' /tmp/err)" = "install-deps: installing $wants" ] ||
        { cat /tmp/err; fail "install-deps $args: it did not set out to install exactly $wants"; }
done <<'CASES'
--run|scdoc
|scdoc xclip
--run kv-deps-holder|scdoc kv-deps-holder
CASES
exit "$failures"
SH
)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unshare --mount --pid --fork --propagation private bash -s -- "$script" "$tmp" "$inside" <<'SH'
set -uo pipefail
script=$1 tmp=$2 inside=$3
mount -t tmpfs -o mode=755 kv-overlay "$tmp" || exit 1
mkdir "$tmp/upper" "$tmp/work" "$tmp/root"
mount -t overlay kv-root -o "lowerdir=/,upperdir=$tmp/upper,workdir=$tmp/work" "$tmp/root" || exit 1
root=$tmp/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
for d in run tmp sys; do mount -t tmpfs -o mode=755 "kv-$d" "$root/$d"; done
chmod 1777 "$root/tmp"
cp "$script" "$root/tmp/install-deps"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 bash -c "$inside"
SH
rc=$?
[ "$rc" -eq 0 ] && echo "install-deps: all checks passed"
exit "$rc"
