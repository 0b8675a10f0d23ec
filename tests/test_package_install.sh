#!/usr/bin/env bash
# Installs, removes and purges the package with apt in a throw-away root: this
# system's own root under a copy-on-write overlay, in a mount and PID namespace of
# its own, with empty /run, /tmp and /sys (so no udev daemon, and no device of this
# system to trigger). Everything apt and dpkg write lands in the overlay's upper
# layer, which lives in a tmpfs of the namespace and goes with it; the host's files
# and package database are not touched.
#
# Two rounds: install, remove, purge; and install, purge. After each step the
# package's state and files are checked, and at the end the upper layer shows
# everything that was left behind outside the package managers' own records.
#
# usage: test_package_install.sh DEB_DIR
set -uo pipefail

deb=$(readlink -f "$1/kv-usb-boot-helper.deb")
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root, for the mount namespace and the overlay"
    exit 77
fi
if ! unshare --mount --pid --fork true 2>/dev/null; then
    echo "skipped: no mount and PID namespaces here (unshare failed)"
    exit 77
fi

# The part that runs inside the namespace, in the overlaid root (chroot).
inside=$(cat <<'SH'
set -uo pipefail
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
status() { dpkg-query -W -f='${db:Status-Abbrev}' kv-usb-boot-helper 2>/dev/null | tr -d ' '; }
apt() {
    echo "+ apt-get $* ($SECONDS s)"
    DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends -o Dpkg::Use-Pty=0 "$@" >/tmp/apt.log 2>&1 ||
        { cat /tmp/apt.log; fail "apt-get $* failed"; }
}
gone() {   # the files of the package, as dpkg listed them when it was installed
    local f left=""
    while read -r f; do
        [ -d "$f" ] && [ ! -L "$f" ] && continue
        { [ -e "$f" ] || [ -L "$f" ]; } && left+=" $f"
    done </tmp/files
    [ -z "$left" ] || fail "$1: files left behind:$left"
}

# man-db's trigger would rebuild the whole manual database at each step, which
# takes longer than everything else together and tells nothing of this package.
rm -f /var/lib/man-db/auto-update

for round in remove-purge purge; do
    echo "== $round"
    apt install /tmp/kv-usb-boot-helper.deb
    [ "$(status)" = ii ] || fail "after install: status '$(status)', expected ii"
    dpkg-query -L kv-usb-boot-helper >/tmp/files
    [ -x /usr/bin/kvboot ] && [ -L /usr/bin/kv-usb-boot-helper ] || fail "after install: the programs are not in /usr/bin"
    /usr/bin/kvboot --version >/dev/null 2>&1 || fail "after install: the installed kvboot does not run"
    [ -f /usr/share/man/man1/kvboot.1.gz ] || fail "after install: no manual page"
    if [ "$round" = remove-purge ]; then
        apt remove kv-usb-boot-helper
        # Kept as known, with only its configuration left, so that purge can find it.
        [ "$(status)" = rc ] || fail "after remove: status '$(status)', expected rc"
        gone "after remove"
    fi
    apt purge kv-usb-boot-helper
    [ -z "$(status)" ] || [ "$(status)" = un ] || [ "$(status)" = pn ] ||
        fail "after purge: status '$(status)', expected the package unknown"
    gone "after purge"
done
exit "$failures"
SH
)

# The overlay shows this system's files as they are now: should its own packages
# change meanwhile (another apt run), the result says nothing.
host_packages() { stat -c %Y /var/lib/dpkg/status; }
packages_before=$(host_packages)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unshare --mount --pid --fork --propagation private bash -s -- "$deb" "$tmp" "$inside" <<'SH'
set -uo pipefail
deb=$1 tmp=$2 inside=$3
mount -t tmpfs -o mode=755 kv-overlay "$tmp" || exit 1
mkdir "$tmp/upper" "$tmp/work" "$tmp/root"
mount -t overlay kv-root -o "lowerdir=/,upperdir=$tmp/upper,workdir=$tmp/work" "$tmp/root" || exit 1
root=$tmp/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
for d in run tmp sys; do mount -t tmpfs -o mode=755 "kv-$d" "$root/$d"; done
chmod 1777 "$root/tmp"
cp "$deb" "$root/tmp/kv-usb-boot-helper.deb"

chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 bash -c "$inside"
rc=$?

# What the rounds changed, outside the package managers' own records, caches and
# logs: files that are new or differ from this system's, and folders that did not
# exist before. (A file that was copied up only to be written back as it was is no
# change.)
umount -R "$root/proc" "$root/dev" "$root/run" "$root/tmp" "$root/sys" 2>/dev/null
left=$(cd "$tmp/upper" && find . -mindepth 1 \
        \( -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \
           -o -path ./var/lib/man-db \) -prune -o \
        \( -type d -exec sh -c '[ ! -d "/$1" ]' sh {} \; -print \) -o \
        \( ! -type d -exec sh -c '! cmp -s "$1" "/$1"' sh {} \; -print \))
if [ -n "$left" ]; then
    echo "FAIL: left behind after purge:"
    echo "$left"
    rc=1
fi
exit "$rc"
SH
rc=$?
if [ "$rc" -ne 0 ] && [ "$(host_packages)" != "$packages_before" ]; then
    echo "skipped: this system's packages changed while the test ran, so its root changed under the overlay"
    exit 77
fi
[ "$rc" -eq 0 ] && echo "install, remove, purge: all checks passed"
exit "$rc"
