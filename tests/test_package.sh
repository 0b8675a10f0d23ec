#!/usr/bin/env bash
# Builds the Debian package from a finished build, unpacks it in a scratch folder
# and checks what it would install: the files and links, their owners and modes,
# the control fields, and that the unpacked window, started through its /usr/bin
# link, finds the icon in its own folder.
#
# usage: test_package.sh BUILD_DIR SOURCE_DIR CPACK VERSION
set -uo pipefail

build=$1 source=$2 cpack=$3 version=$4
if [ ! -f "$build/CPackConfig.cmake" ]; then
    echo "skipped: $build has no CPackConfig.cmake (packaging/ is not part of this build)"
    exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { [ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"; }

# ---- build the package ----
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log"
    echo "FAIL: cpack could not build the package"
    exit 1
fi
shopt -s nullglob
debs=("$tmp"/out/*.deb)
if [ "${#debs[@]}" -ne 1 ]; then
    cat "$tmp/cpack.log"
    echo "FAIL: expected one .deb, got ${#debs[@]}"
    exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
expect_eq "file name" "$(basename "$deb")" "kv-usb-boot-helper_${version}_${arch}.deb"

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
[ -x "$tmp/control/postinst" ] || fail "postinst missing or not executable"

# ---- the layout: exactly these files, root's, with these modes ----
icon_size=$(od -An -tu1 -j16 -N8 "$source/packaging/kelmo.png" |
    awk '{ printf "%dx%d", $3 * 256 + $4, $7 * 256 + $8 }')
expected=$(sort <<EOF
-rwxr-xr-x ./usr/bin/kvboot
-rwxr-xr-x ./usr/lib/kv-usb-boot-helper/kv-usb-boot-helper
-rw-r--r-- ./usr/lib/kv-usb-boot-helper/kelmo.png
-rw-r--r-- ./usr/lib/udev/rules.d/70-kv-usb-boot-helper.rules
-rw-r--r-- ./usr/share/applications/kv-usb-boot-helper.desktop
-rw-r--r-- ./usr/share/icons/hicolor/$icon_size/apps/kv-usb-boot-helper.png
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
