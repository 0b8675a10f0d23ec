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
# The caches that the package's files trigger (the icon cache, the desktop
# entries' MIME cache) are this system's as its own history left them, often
# older than its files: a purge that regenerates one changes it without any fault
# of ours. So the rounds start from a root in which those same triggers have just
# run without the package, and what they leave is compared with that root. The
# root also gets an icon and a desktop entry that this system's caches know
# nothing of, so that a stale cache is always there to be told apart.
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

# First, in the overlaid root (chroot): run the triggers that the package's files
# and its own triggers control file activate, as dpkg would at an install, while
# the package is absent. Their output is what the rounds are measured against.
fresh=$(cat <<'SH'
set -uo pipefail
# man-db's trigger would rebuild the whole manual database at each step, which
# takes longer than everything else together and tells nothing of this package.
rm -f /var/lib/man-db/auto-update
deb=/tmp/kv-usb-boot-helper.deb
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's/^\.//; s,/$,,' >/tmp/deb-files
triggers=() interested=()
while read -r path package; do
    grep -qxF "$path" /tmp/deb-files || grep -q "^$path/" /tmp/deb-files || continue
    triggers+=("$path") interested+=("${package%/noawait}")
done </var/lib/dpkg/triggers/File
while read -r directive name; do
    case $directive in activate*)
        triggers+=("$name")
        [ -f "/var/lib/dpkg/triggers/$name" ] && while read -r package; do interested+=("${package%/noawait}"); done \
            <"/var/lib/dpkg/triggers/$name" ;;
    esac
done < <(dpkg-deb --info "$deb" triggers 2>/dev/null)
echo "+ the package's triggers, without it: ${triggers[*]:-none}"
[ "${#triggers[@]}" -gt 0 ] || exit 0
for t in "${triggers[@]}"; do
    dpkg-trigger --no-await "$t" || { echo "FAIL: dpkg-trigger $t failed"; exit 1; }
done
# Only these packages' triggers: whatever else this system has pending is none of ours.
mapfile -t interested < <(printf '%s\n' "${interested[@]}" | sort -u)
dpkg --triggers-only "${interested[@]}" >/tmp/dpkg.log 2>&1 ||
    { cat /tmp/dpkg.log; echo "FAIL: the triggers of ${interested[*]} failed"; exit 1; }
SH
)

# Then the rounds, in the same root as the triggers left it (chroot).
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
unshare --mount --pid --fork --propagation private bash -s -- "$deb" "$tmp" "$fresh" "$inside" <<'SH'
set -uo pipefail
deb=$1 tmp=$2 fresh=$3 inside=$4
mount -t tmpfs -o mode=755 kv-overlay "$tmp" || exit 1
mkdir "$tmp/stale" "$tmp/fresh" "$tmp/upper" "$tmp/work" "$tmp/root" "$tmp/before"
root=$tmp/root

# What this system's caches lack: an icon and a desktop entry with a MIME type,
# as another package could have added them since its caches were last made.
stale=$tmp/stale
mkdir -p "$stale/usr/share/icons/hicolor/48x48/apps" "$stale/usr/share/applications"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/icons/hicolor/64x64/apps/kv-usb-boot-helper.png \
    >"$stale/usr/share/icons/hicolor/48x48/apps/kv-unrelated-viewer.png" || exit 1
printf '%s\n' '[Desktop Entry]' 'Type=Application' 'Name=Unrelated viewer' 'Exec=true %f' \
    'MimeType=application/x-kv-unrelated;' >"$stale/usr/share/applications/kv-unrelated-viewer.desktop"

# upper and lower are the overlay's layers; the root is prepared for a chroot.
overlay_root() {
    mount -t overlay kv-root -o "lowerdir=$2,upperdir=$1,workdir=$tmp/work" "$root" || exit 1
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    for d in run tmp sys; do mount -t tmpfs -o mode=755 "kv-$d" "$root/$d"; done
    chmod 1777 "$root/tmp"
    cp "$deb" "$root/tmp/kv-usb-boot-helper.deb"
}
unmount_root() { umount -R "$root/proc" "$root/dev" "$root/run" "$root/tmp" "$root/sys" 2>/dev/null; umount "$root"; }
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 bash -c "$1"; }

overlay_root "$tmp/fresh" "$stale:/"
in_root "$fresh" || exit 1
unmount_root || exit 1
rm -rf "$tmp/work" && mkdir "$tmp/work"

lower=$tmp/fresh:$stale:/
overlay_root "$tmp/upper" "$lower"
in_root "$inside"
rc=$?
unmount_root

# What the rounds changed, outside the package managers' own records, caches and
# logs: files that are new or differ from the root they started in, and folders
# that did not exist there. (A file that was copied up only to be written back as
# it was is no change.)
mount -t overlay kv-before -o "ro,lowerdir=$lower" "$tmp/before" || exit 1
left=$(cd "$tmp/upper" && find . -mindepth 1 \
        \( -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \
           -o -path ./var/lib/man-db \) -prune -o \
        \( -type d -exec sh -c '[ ! -d "$0/$1" ]' "$tmp/before" {} \; -print \) -o \
        \( ! -type d -exec sh -c '! cmp -s "$1" "$0/$1"' "$tmp/before" {} \; -print \))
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
