#!/usr/bin/env bash
# The bash completion of kvboot as the package installs it, loaded the way bash
# loads it: bash-completion's on-demand loader finds it by the command's name under
# XDG_DATA_DIRS, and the function it registers is called as bash calls it on Tab,
# with COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT set. kvboot is the
# unpacked one, on PATH.
#
# usage: test_completion.sh DEB_DIR
set -uo pipefail

deb=$1/kv-usb-boot-helper.deb
. "$(dirname "$0")/kvboot_help.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp/root" || { echo "FAIL: cannot unpack $deb"; exit 1; }
bash_completion=/usr/share/bash-completion/bash_completion
[ -r "$bash_completion" ] || { echo "FAIL: $bash_completion is missing (scripts/install-deps installs bash-completion)"; exit 1; }

# A folder with a file and a folder in it, for the file arguments.
mkdir -p "$tmp/cwd/sub"
: >"$tmp/cwd/image.bin"
# Two boards in fastboot mode, as a fastboot on PATH lists them: the ports that
# --port completes to.
mkdir -p "$tmp/bin"
printf '#!/bin/sh\nprintf "AMLG12A-KELMO-VESK fastboot usb:1-4.2\\nAMLG12A-KELMO-VESK fastboot usb:1-10\\n"\n' >"$tmp/bin/fastboot"
chmod +x "$tmp/bin/fastboot"
export PATH="$tmp/root/usr/bin:$tmp/bin:$PATH" XDG_DATA_DIRS="$tmp/root/usr/share"

# Prints the completions of a command line (the word under the cursor is the last
# one, empty after a trailing space), sorted, on one line.
complete_line() {
    (cd "$tmp/cwd" && bash --norc --noprofile -c '
        . "$1"
        line=$2
        read -ra COMP_WORDS <<<"$line"
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
        _completion_loader kvboot >/dev/null 2>&1
        spec=$(complete -p kvboot 2>/dev/null) || { echo "<no completion registered>"; exit; }
        fn=$(sed -n "s/.*-F \([^ ]*\).*/\1/p" <<<"$spec")
        cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
        COMPREPLY=()
        "$fn" kvboot "$cur" "$prev"
        printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " " | sed "s/ *$//"
    ' bash "$bash_completion" "$1")
}

failures=0
expect() {
    local got
    got=$(complete_line "$1")
    [ "$got" = "$2" ] || { echo "FAIL: '$1<Tab>': expected '$2', got '$got'"; failures=$((failures + 1)); }
}
sorted() { sort | tr '\n' ' ' | sed 's/ *$//'; }

#      line                          completions
cases='
kvboot wait |fastboot maskrom none usbdisk
kvboot wait u|usbdisk
kvboot wait --timeout |
kvboot wait -t 5 m|maskrom
kvboot wait maskrom |
kvboot run |image.bin sub
kvboot run i|image.bin
kvboot run image.bin |
kvboot dump 0 16 i|image.bin
kvboot dump -b 64 0 16 i|image.bin
kvboot run --port 1-4.2 i|image.bin
kvboot run --port |1-10 1-4.2
kvboot status --port 1-4|1-4.2
kvboot --port |1-10 1-4.2
kvboot list --json |
kvboot go --port 1-4 0 --n|--no-keep-power
kvboot dump 0 |
kvboot load 0 i|image.bin
kvboot password i|image.bin
kvboot amlc-data i|image.bin
kvboot amlc-data image.bin |
kvboot peek |
kvboot poke 0 aa |
kvboot go 0 --n|--no-keep-power
kvboot dump --|--block --fill --help --port
kvboot --v|--version
kvboot help ru|run
'
while IFS='|' read -r line want; do
    [ -n "$line" ] && expect "$line" "$want"
done <<<"$cases"

# What follows the program's help: every command, and each command's options.
help=$(kvboot --help)
commands=$(help_commands <<<"$help")
[ -n "$commands" ] || { echo "FAIL: no commands found in kvboot --help"; exit 1; }
expect "kvboot " "$(sorted <<<"$commands")"
# kvboot r<Tab>: reg and run among the commands that start with r.
r=$(grep '^r' <<<"$commands" | sorted)
case " $r " in *" reg "*" run "*) ;; *) echo "FAIL: kvboot --help has no reg or run: $r"; failures=$((failures + 1)) ;; esac
expect "kvboot r" "$r"
for c in $commands; do
    expect "kvboot $c --" "$(kvboot "$c" --help | help_options | grep '^--' | sorted)"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "bash completion: all checks passed"
