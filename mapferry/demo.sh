#!/bin/bash
# Demonstration: mapferry serves a generated map from a temporary database
# directory and the fetch client copies it whole, over IPv4 and, where the
# machine has it, over IPv6.
#   mapferry/demo.sh BUILD_DIR
# Needs root: it may start rpcbind (and stops it again if so), and runs the
# daemon in a private mount namespace so that its /etc/rpc name is the
# demonstration's own.  Everything it made is removed, also on interrupt.
set -euo pipefail

BUILD=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
DAEMON=$BUILD/mapferry/mapferry
FETCH=$BUILD/mapferry/mapferry-fetch
[ -x "$DAEMON" ] && [ -x "$FETCH" ] || { echo "demo.sh: no mapferry build in $BUILD" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "demo.sh: run me as root" >&2; exit 1; }

if [ "${MAPFERRY_DEMO_INNER:-}" != 1 ]; then
    work=$(mktemp -d /tmp/mapferry-demo.XXXXXX)
    rpcbind_pid=
    cleanup() {
        [ -n "$rpcbind_pid" ] && kill "$rpcbind_pid" 2>/dev/null && wait "$rpcbind_pid" 2>/dev/null
        rm -rf "$work"
    }
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    if ! rpcinfo -p 127.0.0.1 >/dev/null 2>&1; then
        echo "== starting rpcbind for the demonstration"
        /usr/sbin/rpcbind -f &
        rpcbind_pid=$!
        for _ in $(seq 50); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done
    fi
    # A pid namespace ends the daemon with the inner script, whatever happens.
    MAPFERRY_DEMO_INNER=1 MAPFERRY_DEMO_WORK=$work \
        unshare -m -p -f --kill-child --mount-proc --propagation private "$0" "$BUILD"
    exit
fi

work=$MAPFERRY_DEMO_WORK
# The first process of a pid namespace gets only the signals it handles.
trap 'exit 130' INT TERM
mkdir -p "$work"/etc.upper "$work"/etc.work "$work"/db/demo.domain
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc.upper,workdir=$work/etc.work" /etc
grep -v '^[^#]*[[:space:]]600100069\b' /etc/rpc >"$work/rpc" || true
printf 'mapferry\t600100069\n' >>"$work/rpc"
cp "$work/rpc" /etc/rpc
printf '# demonstration: everybody on loopback may fetch every map\n127.0.0.0/255.0.0.0:*:none\n[::1]:*:none\n' >/etc/mapkeeper.conf
daemon_pid=
stop_daemon() {
    [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null
    daemon_pid=
}
trap 'stop_daemon; umount -l /etc' EXIT

# The detached daemon becomes a child of this script, the namespace's first process.
find_daemon() {
    local p exe
    for p in /proc/[0-9]*; do
        exe=$(readlink "$p/exe" 2>/dev/null) || continue
        [ "$exe" = "$(readlink -f "$DAEMON")" ] || continue
        [ "$(awk '{print $4}' "$p/stat")" = $$ ] && { echo "${p#/proc/}"; return; }
    done
}

map=$work/db/demo.domain/hosts.byname
echo "== generating a gdbm map of 40000 records"
for i in $(seq 1 40000); do
    printf 'store host%05d "10.%d.%d.%d host%05d.demo.domain host%05d"\n' \
        "$i" $((i / 65536)) $((i / 256 % 256)) $((i % 256)) "$i" "$i"
done | gdbmtool -N -q -n "$map"
printf '   %s: %d bytes\n' "${map#$work/}" "$(stat -c %s "$map")"

echo "== starting mapferry on $work/db"
"$DAEMON" -d "$work/db"
for _ in $(seq 50); do daemon_pid=$(find_daemon); [ -n "$daemon_pid" ] && break; sleep 0.1; done
echo "   detached, pid $daemon_pid in the demonstration's pid namespace"
for _ in $(seq 50); do rpcinfo -p 127.0.0.1 2>/dev/null | grep -q mapferry && break; sleep 0.1; done
rpcinfo -s 127.0.0.1 | sed -n '1p;/mapferry/p' | sed 's/^/   /'

echo "== fetching hosts.byname of demo.domain over TCP"
copy=$work/hosts.byname.copy
"$FETCH" demo.domain hosts.byname hosts.byname "$copy" | sed 's/^/   /'

copies=("$copy")
if rpcinfo -T tcp6 ::1 600100069 1 >/dev/null 2>&1; then
    echo "== fetching it again over IPv6 (TCP to [::1], port from rpcbind's tcp6 entry)"
    copy6=$work/hosts.byname.copy6
    "$FETCH" -H ::1 demo.domain hosts.byname hosts.byname "$copy6" | sed 's/^/   /'
    copies+=("$copy6")
else
    echo "== no IPv6 on this machine: the IPv6 fetch is left out"
fi

echo "== comparing"
printf '   original: %10d bytes  sha256 %s\n' "$(stat -c %s "$map")" "$(sha256sum <"$map" | cut -c1-16)"
for c in "${copies[@]}"; do
    printf '   %-9s %10d bytes  sha256 %s\n' "${c##*.}:" "$(stat -c %s "$c")" "$(sha256sum <"$c" | cut -c1-16)"
    cmp -s "$map" "$c" && echo "   identical" || { echo "   DIFFERENT"; exit 1; }
done
printf '   host31337 in the copy: %s\n' "$(gdbmtool -N -q -r "$copy" fetch host31337)"

echo "== stopping mapferry (SIGTERM)"
stop_daemon
for _ in $(seq 50); do rpcinfo -s 127.0.0.1 2>/dev/null | grep -q mapferry || break; sleep 0.1; done
rpcinfo -s 127.0.0.1 | grep -q mapferry && echo "   still registered!" || echo "   unregistered from the portmapper (all netids)"
