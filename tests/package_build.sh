#!/usr/bin/env bash
# Builds the Debian package from a finished build into OUT_DIR, for the package
# tests to share: OUT_DIR/kv-usb-boot-helper.deb.
#
# usage: package_build.sh BUILD_DIR CPACK OUT_DIR
set -uo pipefail

build=$1 cpack=$2 out=$3
rm -rf "$out"
mkdir -p "$out"
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out/cpack" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    echo "FAIL: cpack could not build the package"
    exit 1
fi
shopt -s nullglob
debs=("$out"/cpack/*.deb)
if [ "${#debs[@]}" -ne 1 ]; then
    cat "$out/cpack.log"
    echo "FAIL: expected one .deb, got ${#debs[@]}"
    exit 1
fi
mv "${debs[0]}" "$out/"
ln -s "$(basename "${debs[0]}")" "$out/kv-usb-boot-helper.deb"
rm -rf "$out/cpack"
echo "built $(basename "${debs[0]}")"
