#!/usr/bin/env bash
# Checks what the Debian package would install: the files and links, their owners
# and modes, the control fields, the documents Debian asks for, what the maintainer
# scripts do with and without a udev daemon, and that the unpacked window, started
# through its /usr/bin link, finds the icon in its own folder.
#
# usage: test_package.sh DEB_DIR SOURCE_DIR VERSION
# (DEB_DIR as package_build.sh leaves it)
set -uo pipefail

debs=$1 source=$2 version=$3
deb=$debs/kv-usb-boot-helper.deb
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { [ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"; }

arch=$(dpkg --print-architecture)
expect_eq "file name" "$(readlink "$deb")" "kv-usb-boot-helper_${version}_${arch}.deb"

# ---- control fields ----
expect_eq Package "$(dpkg-deb -f "$deb" Package)" kv-usb-boot-helper
expect_eq Version "$(dpkg-deb -f "$deb" Version)" "$version"
expect_eq Architecture "$(dpkg-deb -f "$deb" Architecture)" "$arch"
depends=" $(dpkg-deb -f "$deb" Depends | tr -d ' ' | tr ',' ' ') "
for d in fastboot usbutils libqt6core6 libqt6gui6 libqt6widgets6 libusb-1.0-0 libstdc++6 libc6; do
    case $depends in
        *" $d "* | *" $d("*) ;;
        *) fail "Depends lacks $d: $(dpkg-deb -f "$deb" Depends)" ;;
    esac
done
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst postrm; do
    [ -x "$tmp/control/$script" ] || fail "$script missing or not executable"
done

# ---- the layout: exactly these files, root's, with these modes ----
icon_size=$(od -An -tu1 -j16 -N8 "$source/packaging/kelmo.png" |
    awk '{ printf "%dx%d", $3 * 256 + $4, $7 * 256 + $8 }')
expected=$(sort <<EOF
-rwxr-xr-x ./usr/bin/kvboot
-rwxr-xr-x ./usr/lib/kv-usb-boot-helper/kv-usb-boot-helper
-rw-r--r-- ./usr/lib/kv-usb-boot-helper/kelmo.png
-rw-r--r-- ./usr/lib/udev/rules.d/70-kv-usb-boot-helper.rules
-rw-r--r-- ./usr/share/kv-usb-boot-helper/labgrid/kvboot_labgrid.py
-rw-r--r-- ./usr/share/applications/kv-usb-boot-helper.desktop
-rw-r--r-- ./usr/share/icons/hicolor/$icon_size/apps/kv-usb-boot-helper.png
-rw-r--r-- ./usr/share/bash-completion/completions/kvboot
-rw-r--r-- ./usr/share/doc/kv-usb-boot-helper/changelog.gz
-rw-r--r-- ./usr/share/doc/kv-usb-boot-helper/copyright
-rw-r--r-- ./usr/share/man/man1/kv-usb-boot-helper.1.gz
-rw-r--r-- ./usr/share/man/man1/kvboot.1.gz
-rw-r--r-- ./usr/share/metainfo/invalid.kv_usb_boot_helper.kv_usb_boot_helper.metainfo.xml
lrwxrwxrwx ./usr/bin/kv-usb-boot-helper -> ../lib/kv-usb-boot-helper/kv-usb-boot-helper
EOF
)
listing=$(dpkg-deb -c "$deb")
actual=$(awk '$1 !~ /^d/ { $2 = $3 = $4 = $5 = ""; print }' <<<"$listing" | tr -s ' ' | sort)
[ "$actual" = "$expected" ] || fail "layout differs:$(diff <(echo "$expected") <(echo "$actual") | sed 's/^/\n  /')"
owners=$(awk '$2 != "root/root"' <<<"$listing")
[ -z "$owners" ] || fail "entries not owned by root/root:"$'\n'"$owners"

# ---- the unpacked tree ----
root=$tmp/root
dpkg-deb -x "$deb" "$root"
expect_eq "kvboot --version" "$("$root/usr/bin/kvboot" --version 2>&1)" "kvboot $version"
cmp -s "$root/usr/lib/kv-usb-boot-helper/kelmo.png" "$source/packaging/kelmo.png" || fail "kelmo.png differs"
cmp -s "$root/usr/share/kv-usb-boot-helper/labgrid/kvboot_labgrid.py" "$source/labgrid/kvboot_labgrid.py" ||
    fail "the labgrid plugin differs from labgrid/kvboot_labgrid.py"
cmp -s "$root/usr/share/icons/hicolor/$icon_size/apps/kv-usb-boot-helper.png" "$source/packaging/kelmo.png" ||
    fail "the theme icon differs from kelmo.png"

rule=$root/usr/lib/udev/rules.d/70-kv-usb-boot-helper.rules
grep -Eq '^ATTR\{idVendor\}=="1b8e", ATTR\{idProduct\}=="c003", TAG\+="uaccess"$' "$rule" ||
    fail "the udev rule gives no uaccess to 1b8e:c003"
! grep -Eq '^[^#]*(MODE|GROUP|OWNER)' "$rule" || fail "the udev rule sets MODE, GROUP or OWNER"

desktop=$root/usr/share/applications/kv-usb-boot-helper.desktop
if command -v desktop-file-validate >/dev/null; then
    out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
fi
expect_eq "desktop Exec" "$(sed -n 's/^Exec=//p' "$desktop")" kv-usb-boot-helper
expect_eq "desktop Icon" "$(sed -n 's/^Icon=//p' "$desktop")" kv-usb-boot-helper

# ---- the documents ----
doc=$root/usr/share/doc/kv-usb-boot-helper
cmp -s "$doc/copyright" "$source/packaging/debian/copyright" || fail "copyright differs from packaging/debian/copyright"
expect_eq "copyright format" "$(head -n1 "$doc/copyright")" \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
gzip -dc "$doc/changelog.gz" >"$tmp/changelog" || fail "changelog.gz is no gzip file"
cmp -s "$tmp/changelog" "$source/packaging/debian/changelog" || fail "changelog.gz differs from packaging/debian/changelog"
expect_eq "changelog's first entry" "$(dpkg-parsechangelog -l "$tmp/changelog" -S Version 2>&1)" "$version"

# ---- the maintainer scripts ----
# Against a udevadm that logs its calls and answers the ping as a running daemon
# would, or as udevadm does where none runs.
#   script  argument  daemon  calls
scripts_table='
postinst  configure  yes  ping reload trigger
postinst  configure  no   ping
postinst  abort-upgrade  yes  -
postrm    remove     yes  ping reload trigger
postrm    remove     no   ping
postrm    purge      yes  -
postrm    upgrade    yes  -
'
mkdir "$tmp/bin"
cat >"$tmp/bin/udevadm" <<'SH'
#!/bin/sh
case "$*" in
    *--ping*) echo ping >>"$UDEVADM_LOG"; [ "$UDEV_DAEMON" = yes ] ;;
    *--reload-rules*) echo reload >>"$UDEVADM_LOG" ;;
    trigger*) echo trigger >>"$UDEVADM_LOG" ;;
    *) echo "unexpected: $*" >>"$UDEVADM_LOG" ;;
esac
SH
chmod 755 "$tmp/bin/udevadm"
while read -r script arg daemon calls; do
    [ -n "$script" ] || continue
    : >"$tmp/udevadm.log"
    UDEVADM_LOG=$tmp/udevadm.log UDEV_DAEMON=$daemon PATH="$tmp/bin:/usr/bin:/bin" \
        "$tmp/control/$script" "$arg" >"$tmp/script.out" 2>&1 ||
        fail "$script $arg (udev daemon: $daemon) failed: $(cat "$tmp/script.out")"
    got=$(tr '\n' ' ' <"$tmp/udevadm.log" | sed 's/ $//')
    [ "$calls" = - ] && calls=""
    expect_eq "$script $arg (udev daemon: $daemon): udevadm calls" "$got" "$calls"
done <<<"$scripts_table"
# Where there is no udevadm at all.
for call in "postinst configure" "postrm remove"; do
    set -- $call
    PATH=/nonexistent /bin/sh "$tmp/control/$1" "$2" >/dev/null 2>&1 || fail "$call fails where udevadm is missing"
done

# ---- the window, started through the link ----
# Under umockdev-run the window sees an empty USB bus, and its PATH holds no tools,
# so nothing real is probed. Still running at the time limit means it got past
# start-up; one that cannot read its icon says so on standard error.
mkdir -m 700 "$tmp/xdg" "$tmp/empty"
window() {
    env -i HOME="$tmp" XDG_RUNTIME_DIR="$tmp/xdg" PATH="$tmp/empty" QT_QPA_PLATFORM=offscreen \
        /usr/bin/umockdev-run -- /usr/bin/timeout 3 "$root/usr/bin/kv-usb-boot-helper" 2>"$tmp/window.err"
}
window
rc=$?
[ "$rc" -eq 124 ] || fail "the window through /usr/bin/kv-usb-boot-helper ended with status $rc: $(cat "$tmp/window.err")"
grep -q 'cannot read the icon' "$tmp/window.err" && fail "the window did not find its icon: $(cat "$tmp/window.err")"

# The same start without the icon must say so, or the check above proves nothing.
rm "$root/usr/lib/kv-usb-boot-helper/kelmo.png"
window
rc=$?
[ "$rc" -eq 124 ] || fail "the window without its icon ended with status $rc: $(cat "$tmp/window.err")"
grep -q 'cannot read the icon .*/kelmo.png' "$tmp/window.err" ||
    fail "the window does not name its missing icon: $(cat "$tmp/window.err")"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package layout: all checks passed ($(basename "$deb"))"
