#!/bin/sh
# Starts the machine's portmapper for the tests when it is not running, and
# stops it afterwards only if this script started it.
#   rpcbind_fixture.sh start|stop STATEFILE
set -u
action=$1 state=$2

running() { rpcinfo -p 127.0.0.1 >/dev/null 2>&1; }

case $action in
start)
    if running; then
        echo keep >"$state"
        exit 0
    fi
    before=$(pgrep -x rpcbind | tr '\n' ' ')
    /usr/sbin/rpcbind || exit 1
    for _ in $(seq 1 50); do running && break; sleep 0.1; done
    running || { echo "rpcbind did not come up" >&2; exit 1; }
    for pid in $(pgrep -x rpcbind); do
        case " $before " in *" $pid "*) ;; *) echo "$pid" >"$state" ;; esac
    done
    [ -s "$state" ] || echo keep >"$state"
    ;;
stop)
    [ -f "$state" ] || exit 0
    pid=$(cat "$state")
    rm -f "$state"
    [ "$pid" = keep ] && exit 0
    if [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = rpcbind ]; then
        kill "$pid"
        for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    ;;
*)
    echo "usage: $0 start|stop STATEFILE" >&2; exit 2 ;;
esac
