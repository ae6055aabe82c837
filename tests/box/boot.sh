#!/bin/sh
# Boots a real systemd as PID 1 of the private namespaces this script is started in (box.py
# starts it under `unshare --pid --fork --mount --net --uts --ipc --propagation private`).
#
# usage: boot.sh enter CGROUP NAME LOWER   moves this process into the empty cgroup CGROUP (a
#                                          directory of the host's cgroup2 tree), makes it the
#                                          root of a new cgroup namespace and goes on with "root"
#        boot.sh root NAME LOWER           builds the box's root and execs systemd
#
# LOWER is the box's system: / (the host's own) or the directory of another Debian root (a
# release root made by scripts/release-root), whose own systemd then boots.
# The root is an overlay of LOWER with its upper layer on a tmpfs of the private mount namespace, so
# everything the box writes vanishes with it and nothing is written on the host's disk. /dev
# holds only harmless nodes of the host (plus /dev/kmsg, which the agent reads), /sys and
# /proc/sys are read-only, so the box's units cannot reach the host's devices or settings.
set -eu

case "$1" in
enter)
	echo 0 >"$2/cgroup.procs"
	exec unshare --cgroup "$0" root "$3" "$4"
	;;
root) name=$2 lower=$3 ;;
*) echo "usage: boot.sh enter CGROUP NAME LOWER | root NAME LOWER" >&2; exit 2 ;;
esac

# A private tmpfs over /tmp of this mount namespace holds the layers; the host's /tmp is
# untouched (propagation is private). A lower root under /tmp is bound aside first, before the
# tmpfs hides it.
base=/tmp
case "$lower" in
/tmp/*)
	mount -t tmpfs -o mode=0700 qv-box-lower /mnt
	mkdir /mnt/lower
	mount --bind "$lower" /mnt/lower
	lower=/mnt/lower
	;;
esac
mount -t tmpfs -o mode=0700 qv-box "$base"
mkdir "$base/upper" "$base/work" "$base/root"
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$base/upper,workdir=$base/work" "$base/root"
root=$base/root

mount -t proc proc "$root/proc"
mount --bind "$root/proc/sys" "$root/proc/sys"
mount -o remount,bind,ro "$root/proc/sys"
if [ -e "$root/proc/sysrq-trigger" ]; then mount --bind /dev/null "$root/proc/sysrq-trigger"; fi

mount -t sysfs -o ro sysfs "$root/sys"
mount -t tmpfs -o mode=0755 cgroup "$root/sys/fs/cgroup"
mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"

# The host's nodes are bound read-only: the box can use the devices but never change their
# owner or mode on the host.
mount -t tmpfs -o mode=0755 dev "$root/dev"
for node in null zero full random urandom tty kmsg; do
	touch "$root/dev/$node"
	mount --bind "/dev/$node" "$root/dev/$node"
	mount -o remount,bind,ro "$root/dev/$node"
done
# systemd writes its status to the console and makes it root:tty 0620: the box's console is a
# plain file of its own.
touch "$root/dev/console"
mkdir "$root/dev/pts" "$root/dev/shm" "$root/dev/mqueue"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"

mount -t tmpfs -o mode=0755 run "$root/run"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"

# Nothing for a getty to serve.
ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"
# The kernel log is the host's: the box's journal neither copies it nor writes into it.
mkdir -p "$root/etc/systemd/system/systemd-journald.service.d"
printf '[Service]\nInaccessiblePaths=-/dev/kmsg\n' \
	>"$root/etc/systemd/system/systemd-journald.service.d/qv-box.conf"

hostname "$name"
cd "$root"
mkdir -p .old-root
pivot_root . .old-root
umount -l /.old-root
rmdir /.old-root
cd /

export container="$name"
exec /lib/systemd/systemd --system --unit=multi-user.target
