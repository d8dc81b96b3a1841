#!/bin/bash
# tests/freshroot/run.sh [ACTION...]: the README's quick start on a new Debian
# machine.  Builds a minimal root of this machine's release from the archive
# this machine uses (mmdebstrap, minbase with git and ca-certificates), clones
# the committed HEAD of this checkout into /root/tessel there, and runs
# ./setup.sh ACTION for each ACTION in turn (default: demo, then test) as root,
# with CAP_SYS_TIME gone from the bounding set.
#
# The root gets a mount, PID, IPC and UTS namespace of its own, its own /proc,
# /sys, /dev (fresh device nodes) and /run, and becomes / through pivot_root:
# in a chroot, a process that enters another mount namespace (the lab does)
# would find the machine's root again.  The machine's cgroup tree is mounted
# as it is, so that a container started inside behaves as on the machine.
#
# Only downloaded packages are kept between runs, in
# ${XDG_CACHE_HOME:-$HOME/.cache}/tessel/debs, which is the root's apt
# archive; the root itself is removed when the run ends, however it ends.
# Environment: JOBS is passed on to setup.sh; the root is made in a
# directory under FRESHROOT_TMPDIR (default: LAB_TMPDIR, else TMPDIR, else /tmp).
set -euo pipefail

self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

say() { printf '\n==> fresh root: %s\n' "$*"; }
die() { printf 'freshroot: %s\n' "$*" >&2; exit 1; }

# ---------------------------------------------------------------------------
# Inside the namespaces (run by unshare as the PID namespace's first process)

# A /dev of fresh nodes: the machine's own nodes would be shared with it, and
# what runs inside (a booted systemd) may change their owner and mode.
make_dev() {
    local dev="$1"
    mount -t tmpfs -o mode=755,nosuid,size=4m tessel-dev "$dev"
    local spec name type major minor
    for spec in "null c 1 3" "zero c 1 5" "full c 1 7" "random c 1 8" \
                "urandom c 1 9" "tty c 5 0" "net/tun c 10 200"; do
        read -r name type major minor <<<"$spec"
        mkdir -p "$(dirname "$dev/$name")"
        mknod -m 666 "$dev/$name" "$type" "$major" "$minor"
    done
    mkdir "$dev/pts" "$dev/shm" "$dev/mqueue"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$dev/pts"
    ln -s pts/ptmx "$dev/ptmx"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$dev/shm"
    mount -t mqueue -o nosuid,nodev,noexec mqueue "$dev/mqueue"
    ln -s /proc/self/fd "$dev/fd"
    ln -s /proc/self/fd/0 "$dev/stdin"
    ln -s /proc/self/fd/1 "$dev/stdout"
    ln -s /proc/self/fd/2 "$dev/stderr"
}

# The root's file systems, then pivot_root into it.
enter_root() {
    local root="$1" cache="$2"
    mount --bind "$root" "$root"
    mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
    mount -t sysfs -o nosuid,nodev,noexec sysfs "$root/sys"
    if mountpoint -q /sys/fs/cgroup; then
        mount --rbind /sys/fs/cgroup "$root/sys/fs/cgroup"
    fi
    make_dev "$root/dev"
    mount -t tmpfs -o mode=755,nosuid,nodev tessel-run "$root/run"
    mkdir -m 1777 "$root/run/lock"
    mount --bind "$cache" "$root/var/cache/apt/archives"
    cd "$root"
    mkdir .oldroot
    pivot_root . .oldroot
    cd /
    umount -l /.oldroot
    rmdir /.oldroot
}

inner() {
    local root="$1" cache="$2"
    shift 2
    enter_root "$root" "$cache"
    # As root logs in on a new machine: a clean environment, no stdin.  This
    # shell stays the namespace's first process, which reaps what the tests
    # leave orphaned.
    local env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
               HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8)
    [ -z "${JOBS:-}" ] || env+=("JOBS=$JOBS")
    local action start status=0
    for action in "$@"; do
        start=$SECONDS
        say "./setup.sh $action"
        setpriv --bounding-set -sys_time -- env -i "${env[@]}" \
            bash -c 'cd /root/tessel && exec ./setup.sh "$1"' setup "$action" </dev/null || status=$?
        say "./setup.sh $action: exit status $status after $((SECONDS - start)) s"
        [ "$status" -eq 0 ] || return "$status"
    done
}

# ---------------------------------------------------------------------------
# On the machine

# The machine's apt sources, as files that mmdebstrap copies into the root.
host_sources() {
    local f
    if grep -qsv '^[[:space:]]*\(#\|$\)' /etc/apt/sources.list; then
        echo /etc/apt/sources.list
    fi
    for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && echo "$f"
    done
    return 0
}

work='' pid=''
cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        # unshare ignores SIGTERM while it waits; its child, and with it
        # every process of its PID namespace, gets SIGKILL when it ends
        # (--kill-child).
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    if [ -n "$work" ] && [ -d "$work" ]; then
        # Every mount was made in a private mount namespace, gone with its
        # processes; should one still show here, the cache could be below it.
        if findmnt -rn -o TARGET | grep -q "^$work"; then
            findmnt -rn -o TARGET | grep "^$work" | sort -r | xargs -r -n1 umount -l || true
        fi
        if findmnt -rn -o TARGET | grep -q "^$work"; then
            echo "freshroot: mounts left below $work; not removing it" >&2
        else
            rm -rf --one-file-system "$work" || rm -rf --one-file-system "$work" || true
        fi
    fi
    exit "$status"
}

bootstrap() {
    local root="$1" cache="$2" lock="$3" suite
    suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    local sources
    mapfile -t sources < <(host_sources)
    [ ${#sources[@]} -gt 0 ] || die "no apt sources on this machine"
    say "bootstrapping $suite (minbase, git, ca-certificates) from ${sources[*]}"
    # The package cache is the root's apt archive while mmdebstrap installs;
    # its own mount namespace keeps that bind mount from the machine.
    unshare --mount --propagation private -- \
        mmdebstrap --mode=root --variant=minbase --include=git,ca-certificates \
            --skip=download/empty --skip=essential/unlink \
            --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\" && mount --bind '$cache' \"\$1/var/cache/apt/archives\"" \
            --customize-hook='umount "$1/var/cache/apt/archives"' \
            "$suite" "$root" "${sources[@]}" {lock}>&-
}

clone_head() {
    local top="$1" root="$2" head
    head="$(git -C "$top" rev-parse HEAD)"
    if [ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]; then
        echo "freshroot: uncommitted changes in $top are not part of this run" >&2
    fi
    say "cloning $top at $head"
    git clone -q --no-hardlinks "$top" "$root/root/tessel"
    git -C "$root/root/tessel" -c advice.detachedHead=false checkout -q "$head"
}

outer() {
    [ "$(id -u)" -eq 0 ] || die "run me as root: the root is made with mmdebstrap and mounts"
    command -v mmdebstrap >/dev/null || die "mmdebstrap is missing (./setup.sh fresh installs it)"
    local top cache parent lock start=$SECONDS
    top="$(git -C "$(dirname "$self")" rev-parse --show-toplevel)"
    # A service's root (a CI runner) may have no HOME: its passwd entry's, then.
    local home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
    cache="${XDG_CACHE_HOME:-$home/.cache}/tessel/debs"
    mkdir -p "$cache/partial"
    # apt does not wait for another apt's lock on its archive: one run at a
    # time uses the cache.
    exec {lock}>"$cache/.run-lock"
    if ! flock -n "$lock"; then
        say "waiting for another run to finish with $cache"
        flock "$lock"
    fi
    parent="${FRESHROOT_TMPDIR:-${LAB_TMPDIR:-${TMPDIR:-/tmp}}}"
    mkdir -p "$parent"
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    work="$(mktemp -d "$parent/tessel-fresh.XXXXXX")"
    local root="$work/root"

    bootstrap "$root" "$cache" "$lock"
    clone_head "$top" "$root"
    say "root ready after $((SECONDS - start)) s"
    [ $# -gt 0 ] || set -- demo test
    unshare --mount --pid --ipc --uts --fork --kill-child --propagation private -- \
        bash "$self" --inner "$root" "$cache" "$@" {lock}>&- &
    pid=$!
    local status=0
    wait "$pid" || status=$?
    pid=
    say "done after $((SECONDS - start)) s in all: exit status $status"
    return "$status"
}

if [ "${1:-}" = --inner ]; then
    shift
    inner "$@"
else
    outer "$@"
fi
