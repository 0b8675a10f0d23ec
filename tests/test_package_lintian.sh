#!/usr/bin/env bash
# Debian's own checks on the package: lintian, failing on any error or warning and
# on any hardening tag (those come as information only).
#
# usage: test_package_lintian.sh DEB_DIR HARDENED
# HARDENED is OFF for a build without the hardening flags (a sanitizer build),
# whose package is not the one shipped: then there is nothing to check.
set -uo pipefail

deb=$1/kv-usb-boot-helper.deb hardened=$2
case $hardened in
    ON | on | TRUE | true | 1) ;;
    *)
        echo "skipped: this build has no hardening flags (a sanitizer or unoptimised build); its package is not the one shipped"
        exit 77
        ;;
esac
command -v lintian >/dev/null || { echo "FAIL: lintian is missing (scripts/install-deps installs it)"; exit 1; }

out=$(lintian --display-info --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1)
rc=$?
out=$(grep -v '^running with root privileges is not recommended!$' <<<"$out")
echo "$out"
hardening=$(grep -E '^[A-Z]: [^ ]+: hardening-' <<<"$out")
if [ "$rc" -ne 0 ] || [ -n "$hardening" ]; then
    echo "FAIL: lintian (status $rc) reports errors, warnings or hardening tags"
    exit 1
fi
echo "lintian: no error, no warning, no hardening tag"
