#!/usr/bin/env bash
# labgrid's remote mode on 127.0.0.1: Debian 12's labgrid 0.4.1 coordinator, exporter
# and client, as modules of Debian's python3, over the WAMP router of wamp_router.js;
# the exporter inside kv-vboard-host, so that it sees the virtual bus; a real sshd of
# this test's own through which the plugin runs kvboot "on the exporter's host"; and
# a client-side pytest over RemotePlace that boots one board of two and erases it.
# The router is checked first, on its own, against autobahn (test_router.py).
#   run_remote_test.sh VBOARD_HOST KVBOOT SOURCE_DIR ROUTER_DIR
# ROUTER_DIR holds the router's node_modules (install_router.sh).
set -uo pipefail

# A subreaper, so that whatever leaves its parent (ssh's ControlPersist master, an
# sshd session) comes to this shell, is seen by the final check and ended.
if [ -z "${KV_REMOTE_SUBREAPER:-}" ]; then
    exec env KV_REMOTE_SUBREAPER=1 /usr/bin/python3 -c \
        'import ctypes, os, sys; ctypes.CDLL(None).prctl(36, 1, 0, 0, 0) == 0 or sys.exit("prctl failed"); os.execv("/bin/bash", ["bash"] + sys.argv[1:])' \
        "$0" "$@"
fi
unset KV_REMOTE_SUBREAPER

host_bin=$1 kvboot=$2 source=$3 router_dir=$4
python=/usr/bin/python3
here=$source/tests/labgrid_remote
SKIP=77

"$python" -c 'import labgrid, pytest, autobahn' 2>/dev/null ||
    { echo "FAIL: $python has no labgrid, pytest or autobahn (scripts/install-deps installs python3-labgrid and python3-pytest)"; exit 1; }
[ -x /usr/sbin/sshd ] && command -v ssh-keygen >/dev/null ||
    { echo "FAIL: no /usr/sbin/sshd or ssh-keygen (scripts/install-deps installs openssh-server)"; exit 1; }
command -v node >/dev/null && command -v npm >/dev/null ||
    { echo "SKIP: no node or npm on PATH: the WAMP router (fox-wamp, from the npm registry) needs both"; exit $SKIP; }
[ -f "$router_dir/node_modules/fox-wamp/package.json" ] ||
    { echo "FAIL: fox-wamp is not installed in $router_dir (the set-up test labgrid_remote_router installs it)"; exit 1; }

tmp=$(mktemp -d)
mkdir "$tmp/bin" "$tmp/t" "$tmp/coordinator" "$tmp/samples"
log() { echo "== $*"; }
declare -A started=()   # pid -> what it is

alive() { local s; s=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $s != Z* ]]; }
# Ends a process that this test started: SIGTERM, SIGKILL after 10 s, then reaped.
end() {
    local pid=$1 i
    alive "$pid" || { wait "$pid" 2>/dev/null; return 0; }
    kill -TERM "$pid" 2>/dev/null
    kill -CONT "$pid" 2>/dev/null  # one stopped by the kill check takes the signal too
    for ((i = 0; i < 100; i++)); do alive "$pid" || break; sleep 0.1; done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}
# The processes whose parent is this shell, other than the ones asked about.
children() {
    local f pid ppid rest
    for f in /proc/[0-9]*/stat; do
        { read -r pid rest <"$f"; } 2>/dev/null || continue
        rest=${rest##*) }
        read -r _ ppid _ <<<"$rest"
        [ "$ppid" = $$ ] && [ "$pid" != "$BASHPID" ] && echo "$pid"
    done
}
describe() { local pid; for pid in "$@"; do ps -o pid=,args= -p "$pid" 2>/dev/null; done; }
control_sockets() { compgen -G "$tmp/t/labgrid-connection-*/control-*" || true; }
cleanup() {
    local pid sock
    trap '' INT TERM
    for sock in $(control_sockets); do
        ssh -F "$tmp/ssh_config" -o ControlPath="$sock" -O exit kv-rack >/dev/null 2>&1
    done
    for pid in "${!started[@]}"; do end "$pid"; done
    for pid in $(children); do end "$pid"; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "FAIL: stopped by a signal"; exit 143' INT TERM

fail() {
    echo "FAIL: $*"
    local f
    for f in router coordinator exporter host sshd; do
        [ -s "$tmp/$f.log" ] && sed "s/^/  $f: /" "$tmp/$f.log" | tail -n 40
    done
    exit 1
}
# Waits up to $1 s for the command after it to succeed.
until_true() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}
has_line() { grep -qxF -- "$2" "$tmp/$1.log" 2>/dev/null; }
reported() {
    local line
    for line in "$@"; do grep -qxF "kv-vboard-host: $line" "$tmp/host.log" || fail "the host does not report: $line"; done
}
free_port() { "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# ---- the router, on a port of its choosing ----
log "router: fox-wamp and wamp_router.js on 127.0.0.1"
NODE_PATH=$router_dir/node_modules node "$here/wamp_router.js" 0 >"$tmp/router.log" 2>&1 &
started[$!]=router
until_true 20 grep -qs '^listening on ' "$tmp/router.log" || fail "the router did not start listening within 20 s"
port=$(sed -n 's/^listening on //p' "$tmp/router.log")
ws=ws://127.0.0.1:$port/ws
log "router: what labgrid expects of it, against autobahn"
KV_WS=$ws PYTHONDONTWRITEBYTECODE=1 timeout -k 5 60 "$python" -m pytest -p no:cacheprovider -p no:labgrid -q \
    -W ignore::DeprecationWarning "$here/test_router.py" || fail "pytest of test_router.py ended with status $?"

# ---- the coordinator: it reads only WS ----
log "coordinator: python3 -m labgrid.remote.coordinator, WS=$ws"
(cd "$tmp/coordinator" && WS=$ws PYTHONUNBUFFERED=1 exec "$python" -m labgrid.remote.coordinator) >"$tmp/coordinator.log" 2>&1 &
started[$!]=coordinator
until_true 30 has_line coordinator "Coordinator ready." || fail "the coordinator was not ready within 30 s"
# Each call bounded: a client whose call gets no answer waits for ever.
client=(timeout -k 5 30 "$python" -m labgrid.remote.client -x "$ws")

# ---- the exporter, on the virtual bus; it writes the bus's environment for sshd ----
log "exporter: python3 -m labgrid.remote.exporter inside kv-vboard-host --boards 2"
cat >"$tmp/exporter.sh" <<EOF
#!/bin/sh
printf '%s\n' "\$UMOCKDEV_DIR" "\$LD_PRELOAD" >"$tmp/bus.env.new" && mv "$tmp/bus.env.new" "$tmp/bus.env" || exit 125
PYTHONUNBUFFERED=1 exec "$python" -m labgrid.remote.exporter -x "$ws" --name kv-rack --hostname kv-rack "$here/exporter.yaml"
EOF
chmod +x "$tmp/exporter.sh"
(cd "$tmp" && exec umockdev-wrapper "$host_bin" --boards 2 --out "$tmp/samples" --timeout 240 -- "$tmp/exporter.sh") \
    >"$tmp/exporter.log" 2>"$tmp/host.log" &
host_pid=$!
started[$host_pid]=kv-vboard-host
exported() {
    local out
    out=$("${client[@]}" resources 2>/dev/null) || return 1
    grep -qxF "kv-rack/vesk-1/NetworkUSBFlashableDevice" <<<"$out" &&
        grep -qxF "kv-rack/vesk-2/NetworkUSBFlashableDevice" <<<"$out"
}
until_true 60 exported || fail "the coordinator did not list both boards' boot ROMs from kv-rack within 60 s"
[ -s "$tmp/bus.env" ] || fail "the exporter's start did not write the bus's environment"
{ read -r umockdev_dir; read -r preload; } <"$tmp/bus.env"

# ---- sshd on 127.0.0.1, with keys and a configuration of its own ----
log "sshd: /usr/sbin/sshd -D on 127.0.0.1, the bus's environment set for every session"
user=$(id -un)
ssh-keygen -q -t ed25519 -N '' -C kv-rack -f "$tmp/host_key" || fail "ssh-keygen failed"
ssh-keygen -q -t ed25519 -N '' -C kv-client -f "$tmp/client_key" || fail "ssh-keygen failed"
cp "$tmp/client_key.pub" "$tmp/authorized_keys"
echo "kv-rack $(cat "$tmp/host_key.pub")" >"$tmp/known_hosts"
# As root, sshd needs its privilege-separation folder, which the service's start makes;
# it is left in place, as the service leaves it, for any other sshd that may use it.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
    mkdir -p -m 755 /run/sshd || fail "cannot make /run/sshd, which sshd needs as root"
fi
# A session's environment: the bus's, and the run's sanitizer options (a build with
# them runs kvboot on kv-rack as well).
session_env="UMOCKDEV_DIR=$umockdev_dir LD_PRELOAD=$preload"
for v in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
    [ -n "${!v:-}" ] && session_env+=" \"$v=${!v}\""
done
start_sshd() {
    ssh_port=$(free_port)
    cat >"$tmp/sshd_config" <<EOF
ListenAddress 127.0.0.1:$ssh_port
HostKey $tmp/host_key
PidFile none
AuthorizedKeysFile $tmp/authorized_keys
AuthenticationMethods publickey
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $user
StrictModes no
UsePAM no
X11Forwarding no
AllowAgentForwarding no
AllowTcpForwarding no
PermitTunnel no
PrintMotd no
PrintLastLog no
LogLevel VERBOSE
SetEnv $session_env
EOF
    /usr/sbin/sshd -t -f "$tmp/sshd_config" || fail "sshd refuses the configuration"
    : >"$tmp/sshd.log"
    /usr/sbin/sshd -D -f "$tmp/sshd_config" -E "$tmp/sshd.log" &
    sshd_pid=$!
    started[$sshd_pid]=sshd
    until_true 10 grep -q "^Server listening on 127.0.0.1 port $ssh_port" "$tmp/sshd.log" && return 0
    end "$sshd_pid"; unset "started[$sshd_pid]"
    return 1
}
# A port taken between its choice and sshd's bind: another port.
start_sshd || start_sshd || start_sshd || fail "sshd did not start listening (3 ports tried)"
cat >"$tmp/ssh_config" <<EOF
Host kv-rack
  HostName 127.0.0.1
  Port $ssh_port
  User $user
  IdentityFile $tmp/client_key
  IdentitiesOnly yes
  HostKeyAlias kv-rack
  UserKnownHostsFile $tmp/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
EOF
# labgrid runs plain "ssh HOST"; a rack has the Host entry in ~/.ssh/config, this test
# gives ssh its own file instead.
printf '#!/bin/sh\nexec /usr/bin/ssh -F %q "$@"\n' "$tmp/ssh_config" >"$tmp/bin/ssh"
chmod +x "$tmp/bin/ssh"
seen=$(timeout 30 "$tmp/bin/ssh" kv-rack -- 'printf "%s\n" "$UMOCKDEV_DIR"' </dev/null) ||
    fail "ssh to kv-rack (127.0.0.1:$ssh_port) failed"
[ "$seen" = "$umockdev_dir" ] || fail "the ssh session does not get the bus's UMOCKDEV_DIR (it has '$seen')"

# ---- the place, by the client ----
log "client: python3 -m labgrid.remote.client creates, matches and acquires vesk-2"
"${client[@]}" -p vesk-2 create || fail "client: create failed"
"${client[@]}" -p vesk-2 add-match 'kv-rack/vesk-2/*' || fail "client: add-match failed"
"${client[@]}" -p vesk-2 acquire || fail "client: acquire failed"
shown=$("${client[@]}" -p vesk-2 show) || fail "client: show failed"
me=$("$python" -c 'import getpass, socket; print(f"{socket.gethostname()}/{getpass.getuser()}")')
grep -qF "acquired: $me" <<<"$shown" || fail "the place is not acquired by this client: $shown"

log "pytest over RemotePlace: boot board 2 through ssh, then erase it"
# In the background, so that a signal to this test is taken at once (a trap waits
# for a foreground command to end).
(cd "$tmp" &&
    PATH=$tmp/bin:$PATH TMPDIR=$tmp/t LG_SAMPLES=$tmp/samples LG_KVBOOT=$kvboot \
    LG_KVBOOT_LABGRID=$source/labgrid/kvboot_labgrid.py PYTHONDONTWRITEBYTECODE=1 \
    exec timeout -k 10 150 "$python" -m pytest -p no:cacheprovider -v -W ignore::DeprecationWarning \
        --lg-env "$here/remote.yaml" --lg-coordinator "$ws" "$here/test_remote_place.py") &
pytest_pid=$!
started[$pytest_pid]=pytest
wait "$pytest_pid"
status=$?
unset "started[$pytest_pid]"
[ "$status" -eq 0 ] || fail "pytest of test_remote_place.py over RemotePlace ended with status $status"
[ -z "$(control_sockets)" ] || fail "labgrid left its ssh control connection open: $(control_sockets)"
grep -q "Accepted publickey for $user from 127.0.0.1" "$tmp/sshd.log" || fail "sshd logged no login by the test's key"

log "client: the coordinator sees board 2 back in Maskrom mode; the place is released"
shown=$("${client[@]}" -p vesk-2 show) || fail "client: show failed"
# "Acquired resource 'NAME' (...):" and, a few lines below, "'avail': BOOL,".
avail() {
    awk -v name="$1" -v q="'" '/^Acquired resource / { this = index($0, q name q) > 0 }
        this && index($0, q "avail" q ":") { sub(/.*: */, ""); sub(/,$/, ""); print; exit }' <<<"$shown"
}
[ "$(avail rom)" = True ] && [ "$(avail fastboot)" = False ] ||
    fail "the coordinator does not show board 2's boot ROM back and its fastboot device gone: $shown"
"${client[@]}" -p vesk-2 release || fail "client: release failed"
shown=$("${client[@]}" -p vesk-2 show) || fail "client: show failed"
grep -qx "  acquired: None" <<<"$shown" || fail "the place is still acquired after release: $shown"

log "coordinator: an exporter that stops answering is killed through wamp.session.kill"
exporter_pid=$(ps -o pid= --ppid "$host_pid" | tr -d ' ')
[[ $exporter_pid =~ ^[0-9]+$ ]] || fail "not one exporter process under kv-vboard-host: '$exporter_pid'"
session=$(sed -n 's/^joined exporter\/kv-rack (session \([0-9]*\))$/\1/p' "$tmp/router.log")
[[ $session =~ ^[0-9]+$ ]] || fail "the router did not log one session of exporter/kv-rack: '$session'"
kill -STOP "$exporter_pid"
# The coordinator polls its exporters every 15 s and gives each 5 s to answer.
until_true 60 has_line router "killed session $session: timeout detected by coordinator" ||
    { kill -CONT "$exporter_pid"; fail "the coordinator did not kill the stopped exporter's session within 60 s"; }
kill -CONT "$exporter_pid"
gone() {
    local out
    out=$("${client[@]}" resources 2>/dev/null) || return 1
    ! grep -q '^kv-rack/' <<<"$out"
}
until_true 20 gone || fail "the coordinator still lists kv-rack's resources after the kill"
# Its connection gone, the exporter ends (status 100: "restart me").
for ((i = 0; i < 300; i++)); do alive "$host_pid" || break; sleep 0.1; done
alive "$host_pid" && fail "the exporter did not end within 30 s of its session's kill"
wait "$host_pid"; unset "started[$host_pid]"
grep -qxF "connection lost" "$tmp/exporter.log" || fail "the exporter did not see its connection end"

grep '^kv-vboard-host: ' "$tmp/host.log" | sed 's/^/  host: /'
booted="the board booted: BL2 was served 3 requests and ended"
# Board 2 booted once and, erased, came back in Maskrom mode (the pytest saw its boot
# ROM again); board 1 was never touched.
reported "board 2: $booted" "the board did not boot: BL2 was never started (no run request reached the boot ROM)" \
    "the board stayed in Maskrom mode (1b8e:c003)"

log "everything ends, and nothing is left"
for pid in "${!started[@]}"; do end "$pid"; unset "started[$pid]"; done
left=$(children)
[ -z "$left" ] || fail "left running: $(describe $left)"
echo "labgrid remote: coordinator, exporter and client over the WAMP router on 127.0.0.1; RemotePlace booted board 2 and erased it through sshd, board 1 untouched; a stopped exporter was killed"
