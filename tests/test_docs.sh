#!/usr/bin/env bash
# The manual pages and the AppStream metainfo as the build made them.
#   - both pages open with `man -l` without a warning from groff;
#   - kvboot's page has every command of `kvboot --help`, every option of the main
#     help and of each command's help, every environment variable and every exit
#     status the help names, and examples;
#   - the window's page tells of the access rule and where the tools come from;
#   - the metainfo passes `appstreamcli validate --no-net` and names the release of
#     the changelog's first entry.
#
#   - the rule for several boards reads the same in README, both pages and both
#     programs' help.
#
# usage: test_docs.sh KVBOOT PACKAGING_BUILD_DIR SOURCE_DIR VERSION WINDOW
set -uo pipefail

kvboot=$1 pkg=$2 source=$3 version=$4 window=$5
. "$(dirname "$0")/kvboot_help.sh"
export LC_ALL=C MANWIDTH=300
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The text of a page as man shows it, or of one of its sections.
render() { man -l "$pkg/$1" 2>/dev/null | col -bx; }
section() { awk -v s="$2" '/^[A-Z]/ { on = ($0 == s); next } on' <<<"$1"; }

for page in kvboot.1 kv-usb-boot-helper.1; do
    warnings=$(man --warnings -l "$pkg/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: man -l warns: $warnings"
    [ -n "$(section "$(render "$page")" NAME)" ] || fail "$page: man -l shows no NAME section"
done

# ---- kvboot's page against kvboot's help ----
page=$(render kvboot.1)
help=$("$kvboot" --help)
commands=$(help_commands <<<"$help")
[ -n "$commands" ] || fail "no commands found in kvboot --help"
opts_section=$(section "$page" OPTIONS)
has_option() { grep -Eq -- "(^|[ ,])$1([ ,]|$)" <<<"$opts_section"; }
for o in $(help_options <<<"$help") --help --version; do
    has_option "$o" || fail "kvboot.1: the option $o of kvboot --help is not under OPTIONS"
done
declare -A missing=()
for c in $commands; do
    grep -Eq "^ +kvboot $c( |$)" <<<"$page" || fail "kvboot.1: the command '$c' of kvboot --help has no entry"
    for o in $("$kvboot" "$c" --help | help_options); do
        has_option "$o" || missing[$o]+=" $c"
    done
done
for o in "${!missing[@]}"; do
    fail "kvboot.1: the option $o is not under OPTIONS (in the help of:${missing[$o]})"
done

env_section=$(section "$page" ENVIRONMENT)
for v in $(awk '/^Environment:/ { on = 1; next } /^[^ ]/ { on = 0 } on && /^  [A-Z_]+/ { print $1 }' <<<"$help") PATH; do
    grep -Eq "^ +$v$" <<<"$env_section" || fail "kvboot.1: the variable $v is not under ENVIRONMENT"
done
statuses=$(sed -n 's/^Exit status: //p' <<<"$help" | grep -Eo '(^|, )[0-9]+' | tr -dc '0-9\n')
[ -n "$statuses" ] || fail "no exit statuses found in kvboot --help"
exit_section=$(section "$page" "EXIT STATUS")
for s in $statuses; do
    grep -Eq "^ +$s$" <<<"$exit_section" || fail "kvboot.1: the exit status $s is not under EXIT STATUS"
done
grep -Eq '^ +kvboot [a-z]' <<<"$(section "$page" EXAMPLES)" || fail "kvboot.1: EXAMPLES shows no kvboot command"

# ---- the window's page ----
page=$(render kv-usb-boot-helper.1)
access=$(section "$page" "ACCESS TO THE BOARD")
for w in uaccess 70-kv-usb-boot-helper.rules; do
    grep -q -- "$w" <<<"$access" || fail "kv-usb-boot-helper.1: ACCESS TO THE BOARD does not name $w"
done
tools=$(section "$page" TOOLS)
for w in fastboot libusb PATH; do
    grep -qw -- "$w" <<<"$tools" || fail "kv-usb-boot-helper.1: TOOLS does not name $w"
done

# ---- one wording of the rule for several boards ----
# Words only: the line breaks, emphasis and backticks of each text set aside.
words() { tr -s ' \n\t' '   ' | tr -d '`*'; }
unbroken() { man --nh --nj -l "$pkg/$1" 2>/dev/null | col -bx; }  # no word hyphenated
cli_rule="every command but list and serve refuses unless --port names one"
window_rule="the window serves none unless --port names one"
declare -A texts=(
    [README.md]=$(words <"$source/README.md")
    [kvboot.1]=$(unbroken kvboot.1 | words)
    ["kvboot --help"]=$("$kvboot" --help | words)
    [kv-usb-boot-helper.1]=$(unbroken kv-usb-boot-helper.1 | words)
    ["kv-usb-boot-helper --help"]=$("$window" --help | words)
)
for t in README.md kvboot.1 "kvboot --help"; do
    grep -qiF "more than one board attached, in any mode, $cli_rule" <<<"${texts[$t]}" ||
        fail "$t: the rule for several boards does not read '... $cli_rule'"
done
for t in README.md kv-usb-boot-helper.1 "kv-usb-boot-helper --help"; do
    grep -qiF "$window_rule" <<<"${texts[$t]}" || fail "$t: the window's rule does not read '$window_rule'"
done

# ---- the metainfo ----
metainfo=$(ls "$pkg"/*.metainfo.xml 2>/dev/null)
if [ "$(wc -w <<<"$metainfo")" -ne 1 ]; then
    fail "expected one metainfo file in $pkg, found: $metainfo"
else
    out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate --no-net: $out"
    changelog=$source/packaging/debian/changelog
    release="$(dpkg-parsechangelog -l "$changelog" -S Version) $(date -u -d "$(dpkg-parsechangelog -l "$changelog" -S Date)" +%F)"
    got=$(sed -n 's/.*<release version="\([^"]*\)" date="\([^"]*\)".*/\1 \2/p' "$metainfo" | head -n1)
    [ "$got" = "$release" ] || fail "metainfo: first release '$got', the changelog's first entry is '$release'"
    [ "${release%% *}" = "$version" ] || fail "the changelog's first entry is ${release%% *}, the project is $version"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "manual pages and metainfo: all checks passed"
