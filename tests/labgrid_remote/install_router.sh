#!/usr/bin/env bash
# Installs the WAMP router of the labgrid remote-mode test, fox-wamp as the lock file
# beside this script pins it, into DIR (in the build folder), without running any
# package's install scripts. Kept while the lock file is unchanged.
#   install_router.sh SOURCE_DIR DIR
set -uo pipefail
from=$1/tests/labgrid_remote/router dir=$2
command -v npm >/dev/null || { echo "SKIP: no npm on PATH: the router (fox-wamp) comes from the npm registry"; exit 77; }
if [ -f "$dir/node_modules/fox-wamp/package.json" ] && cmp -s "$from/package-lock.json" "$dir/installed-lock.json"; then
    echo "fox-wamp: installed already in $dir"
    exit 0
fi
rm -rf "$dir" && mkdir -p "$dir" && cp "$from/package.json" "$from/package-lock.json" "$dir/" || exit 1
(cd "$dir" && timeout 240 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) ||
    { echo "FAIL: npm ci of the router in $dir failed"; exit 1; }
cp "$from/package-lock.json" "$dir/installed-lock.json"
echo "fox-wamp: $(sed -n 's/^ *"version": "\(.*\)",$/\1/p' "$dir/node_modules/fox-wamp/package.json" | head -1) installed in $dir"
