#!/usr/bin/env bash
# Checks a built brimwell .deb on this machine, as root: installs it with apt, checks its files,
# runs the installed server once from a temporary directory until it answers a Hello on its TCP
# port, stops it, checks that an upgrade and a remove keep the state and a purge deletes it, and
# runs lintian. Refuses to run where brimwell is installed or its state exists, since it purges
# the package; leaves the machine as it found it, on a failure too.
#   packaging/check-package.sh build-deb/brimwell_1.0.0_amd64.deb
set -euo pipefail

deb="$(realpath "${1:?usage: $0 path/to/brimwell_<version>_<arch>.deb}")"
state=/var/lib/brimwell
private=/var/lib/private/brimwell

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
check() {
    echo "ok: $*"
}

[ "$(id -u)" -eq 0 ] || fail "run as root (apt-get install, dpkg --purge)"
if [[ "$(dpkg-query -W -f='${Status}' brimwell 2>/dev/null)" == *installed* ]]; then
    fail "brimwell is installed here already; this check would purge it"
fi
if [ -e "$state" ] || [ -L "$state" ] || [ -e "$private" ]; then
    fail "$state or $private exists; this check would delete it"
fi

version="$(dpkg-deb -f "$deb" Version)"
work="$(mktemp -d)"
server_pid=""
installed=no
made_state=no
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid"; fi
    if [ "$installed" = yes ]; then dpkg --purge brimwell >/dev/null 2>&1 || true; fi
    if [ "$made_state" = yes ]; then rm -rf "$state" "$private"; fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- install ---------------------------------------------------------------------------------
# Every library the server and the plug-in link must come from a package in Depends.
depends="$(dpkg-deb -f "$deb" Depends)"
dpkg-deb -x "$deb" "$work/unpacked"
for needed in $(readelf -d "$work/unpacked/usr/bin/Brimwell.Server" "$work/unpacked/usr/lib/brimwell/plugins/Jukebird.so" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u); do
    # awk reads to the end: leaving early would kill ldconfig with SIGPIPE, which pipefail reports.
    path="$(ldconfig -p | awk -v lib="$needed" '$1 == lib && !found { print $NF; found = 1 }')"
    # dpkg knows each file by the one path it was packed with: /lib/... or /usr/lib/...
    owner="$( (dpkg -S "$path" || dpkg -S "/usr$path") 2>/dev/null | sed -n '1s/:.*//p')"
    [ -n "$owner" ] || fail "no package holds $needed ($path)"
    grep -q "\(^\|, \)$owner\( \|,\|$\)" <<<"$depends" || fail "links $needed of $owner, which Depends lacks: $depends"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = "ffmpeg, yt-dlp" ] || fail "Recommends is not 'ffmpeg, yt-dlp'"
check "Depends from the linked libraries: $depends; Recommends: ffmpeg, yt-dlp"

# Without the recommended programs, which removing the package would leave behind.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install $deb"; }
installed=yes
check "apt-get install $(basename "$deb")"

files="$(dpkg -L brimwell)"
for path in /usr/bin/Brimwell.Server /usr/lib/brimwell/plugins/Jukebird.so /usr/include/brimwell/plugin.h \
    /usr/lib/systemd/system/brimwell.service /etc/logrotate.d/brimwell /usr/share/man/man1/Brimwell.Server.1.gz \
    /usr/share/doc/brimwell/README.md /usr/share/doc/brimwell/server.example.json \
    /usr/share/doc/brimwell/copyright /usr/share/doc/brimwell/changelog.gz; do
    grep -qxF "$path" <<<"$files" || fail "dpkg -L brimwell lacks $path"
    [ -f "$path" ] || fail "$path is not installed"
done
check "dpkg -L holds the server, plug-in, header, unit, logrotate rule, manual and documents"
grep -qxF /etc/logrotate.d/brimwell /var/lib/dpkg/info/brimwell.conffiles || fail "logrotate rule is no conffile"
grep -qxF 'ExecStart=/usr/bin/Brimwell.Server server.json' /usr/lib/systemd/system/brimwell.service ||
    fail "the unit does not start /usr/bin/Brimwell.Server"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify /usr/lib/systemd/system/brimwell.service || fail "systemd-analyze verify brimwell.service"
fi
check "the unit runs /usr/bin/Brimwell.Server; the logrotate rule is a conffile"

if [ -d /run/systemd/system ]; then
    [ "$(systemctl is-enabled brimwell.service)" = enabled ] || fail "brimwell.service is not enabled"
    ! systemctl --quiet is-active brimwell.service || fail "installing started brimwell.service"
    check "brimwell.service enabled, not started"
elif command -v deb-systemd-helper >/dev/null; then
    [ -L /etc/systemd/system/multi-user.target.wants/brimwell.service ] || fail "brimwell.service is not enabled"
    check "no systemd running: brimwell.service enabled for later, nothing started"
else
    check "no systemd and no deb-systemd-helper here: nothing to enable, nothing started"
fi

# --- run the installed server ----------------------------------------------------------------
out="$(/usr/bin/Brimwell.Server --version)"
[ "$out" = "Brimwell Server $version" ] || fail "--version printed '$out', not 'Brimwell Server $version'"
check "/usr/bin/Brimwell.Server --version: $out"

# A port nobody holds, TCP or UDP, IPv4 or IPv6 (the kernel's tables, so no tool is needed).
declare -A taken=()
for table in /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6; do
    [ -r "$table" ] || continue
    while read -r _ local _; do taken[$((16#${local##*:}))]=1; done < <(tail -n +2 "$table")
done
pick_ports() {
    local name port
    for name in "$@"; do
        port=$((20000 + RANDOM % 40000))
        while [ -n "${taken[$port]:-}" ]; do port=$((20000 + RANDOM % 40000)); done
        taken[$port]=1
        printf -v "$name" %d "$port"
    done
}

# Sends Hello (magic, version 1, type 0x0001, empty payload) and expects a HelloReply header back.
answers_hello() (
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf '\x43\x53\x57\x42\x01\x01\x00\x00\x00\x00\x00\x00' >&3
    reply="$(timeout 5 head -c 7 <&3 | od -An -tx1 | tr -d ' \n')"
    [ "$reply" = 43535742010200 ]
)

# What systemd runs before the server: links the bundled plug-in into plugins/.
prepare="$(sed -n 's/^ExecStartPre=//p' /usr/lib/systemd/system/brimwell.service)"
# The service's conditions: a user of its own (an unused id from systemd's dynamic range), its
# working directory its own with mode 0750, umask 0027.
uid=61184
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
as_service=(setpriv "--reuid=$uid" "--regid=$uid" --clear-groups --)
chmod 0711 "$work"

started=no
tcp="" udp="" bot="" web="" closed=""
for attempt in 1 2 3; do
    run="$work/run$attempt"
    mkdir -m 0750 "$run"
    pick_ports tcp udp bot web closed
    # The directory client gets a local address where nothing listens and no echo services,
    # so the start neither reaches the internet nor waits for it.
    cat >"$run/server.json" <<JSON
{
    "server": {"tcpPort": $tcp, "udpPort": $udp, "botApiPort": $bot, "webPanel": {"enabled": true, "port": $web}},
    "virtualServers": [{"id": 1, "name": "Package check", "serverKey": "", "serverPassword": "", "maxSlots": 8}],
    "globalApi": {"publicIp": "auto", "directoryUrl": "http://127.0.0.1:$closed", "ipEchoUrls": []}
}
JSON
    chown -R "$uid:$uid" "$run"
    (cd "$run" && umask 0027 && eval "${as_service[*]} $prepare")
    (cd "$run" && umask 0027 && exec "${as_service[@]}" /usr/bin/Brimwell.Server server.json </dev/null \
        >"$work/stdout$attempt.log" 2>&1) &
    server_pid=$!
    deadline=$((SECONDS + 60))
    while kill -0 "$server_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
        if answers_hello "$tcp" 2>/dev/null; then
            started=yes
            break
        fi
        sleep 0.1
    done
    [ "$started" = yes ] && break
    if kill -0 "$server_pid" 2>/dev/null; then
        cat "$work/stdout$attempt.log"
        fail "the server did not answer on 127.0.0.1:$tcp within 60 s"
    fi
    wait "$server_pid" || true
    server_pid=""
    # Another program may have taken a port between the look-up and the bind: try new ones.
    echo "start $attempt failed, output:" && cat "$work/stdout$attempt.log"
done
[ "$started" = yes ] || fail "the server did not start in three attempts"
check "the installed server, as user $uid in a temporary directory, answers Hello on 127.0.0.1:$tcp"
grep -q "PluginLoader: loaded 'Jukebird'" "$work/stdout$attempt.log" || { cat "$work/stdout$attempt.log"; fail "Jukebird did not load"; }
check "the packaged Jukebird.so loads from the link the unit makes"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 0 ] || { cat "$work/stdout$attempt.log"; fail "the server exited with $status after SIGTERM"; }
[ -s "$run/data/server.db" ] || fail "the server wrote no database in its working directory"
[ "$(stat -c %u "$run/data/server.db")" -eq "$uid" ] || fail "the database is not the service user's"
check "SIGTERM stops it with exit code 0"

# --- upgrade and remove keep the state, purge deletes it -------------------------------------
# The state as systemd lays it out for a DynamicUser service.
made_state=yes
mkdir -p "$private"
cp -a "$run/." "$private/"
ln -s private/brimwell "$state"
state_kept() {
    [ -s "$state/data/server.db" ] && [ -f "$state/server.json" ] && [ -L "$state/plugins/Jukebird.so" ]
}

# Installing the same version again runs the maintainer scripts' upgrade path.
DEBIAN_FRONTEND=noninteractive apt-get install --reinstall -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install --reinstall $deb"; }
state_kept || fail "upgrading changed the state in $state"
if command -v deb-systemd-helper >/dev/null; then
    [ -L /etc/systemd/system/multi-user.target.wants/brimwell.service ] || fail "upgrading disabled brimwell.service"
fi
check "upgrade (reinstall): state kept, unit still enabled"

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq brimwell >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get remove brimwell"; }
[ ! -e /usr/bin/Brimwell.Server ] || fail "remove left /usr/bin/Brimwell.Server"
state_kept || fail "remove deleted the state in $state"
[ -f /etc/logrotate.d/brimwell ] || fail "remove deleted the logrotate conffile"
check "apt-get remove: programs gone, state and conffile kept"

dpkg --purge brimwell >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "dpkg --purge brimwell"; }
installed=no
for gone in "$state" "$private" /etc/logrotate.d/brimwell /etc/systemd/system/multi-user.target.wants/brimwell.service \
    /etc/systemd/system/brimwell.service; do
    if [ -e "$gone" ] || [ -L "$gone" ]; then fail "purge left $gone"; fi
done
check "purge: state, conffile and unit links gone"

# --- lintian ---------------------------------------------------------------------------------
lintian --fail-on error,warning --profile debian "$deb" || fail "lintian reports errors or warnings"
check "lintian: no error, no warning"
