#!/bin/sh
# init.sh ROOT CONSOLE
# The first process of the machine's namespaces (see machine.py): gives
# ROOT fresh kernel file systems, a /dev of its own and an empty /run, makes
# it the root of the mount namespace and hands over to systemd.  CONSOLE is
# a file of the caller's that stands in for /dev/console.
set -eu
root=$1
console=$2

mount --make-rprivate /
mount --bind "$root" "$root"
cd "$root"
mount -t proc -o nosuid,nodev,noexec proc proc
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs sys
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 sys/fs/cgroup
mount -t tmpfs -o mode=0755,nosuid,nodev,size=64m tmpfs run

# Device nodes of its own: a bind of the machine's /dev would let the
# machine's systemd change the machine's devices (it chowns the console).
mount -t tmpfs -o mode=0755,nosuid,size=4m tmpfs dev
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    name=${node%%:*}
    nums=${node#*:}
    mknod -m 0666 "dev/$name" c "${nums%:*}" "${nums#*:}"
done
mkdir -m 0755 dev/pts dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts dev/pts
ln -s pts/ptmx dev/ptmx
ln -s /proc/self/fd dev/fd
ln -s /proc/self/fd/0 dev/stdin
ln -s /proc/self/fd/1 dev/stdout
ln -s /proc/self/fd/2 dev/stderr
touch dev/console
mount --bind "$console" dev/console

hostname tessel-system
mkdir -p mnt/oldroot
pivot_root . mnt/oldroot
cd /
umount -l /mnt/oldroot
rmdir /mnt/oldroot

exec env -i container=tessel-system PATH=/usr/sbin:/usr/bin:/sbin:/bin /lib/systemd/systemd
