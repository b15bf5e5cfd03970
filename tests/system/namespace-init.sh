#!/bin/bash
# PID 1 of a private pid/mount/net/uts/ipc namespace: puts a tmpfs-backed overlay over every tree that
# installing and running packages writes, masks everything that would touch the machine's consoles,
# clock, kernel settings or devices, then becomes systemd. Nothing written inside reaches the host.
set -euo pipefail
state=/mnt
mount -t tmpfs -o mode=0755 zorna-system-test "$state"
for dir in etc var usr opt root home srv run tmp; do
    mkdir -p "$state/upper/$dir" "$state/overlay-work/$dir"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$state/upper/$dir,workdir=$state/overlay-work/$dir" "/$dir"
done
# The boot empties /tmp (tmpfiles' "D /tmp"): a checkout below it would vanish from view inside.
mkdir -p /etc/tmpfiles.d
echo 'd /tmp 1777 root root -' >/etc/tmpfiles.d/tmp.conf
ip link set lo up
hostname zorna-test

units=/etc/systemd/system
for unit in getty.target getty@.service serial-getty@.service console-getty.service \
    container-getty@.service autovt@.service \
    systemd-udevd.service systemd-udevd-control.socket systemd-udevd-kernel.socket \
    systemd-udev-trigger.service systemd-udev-settle.service systemd-hwdb-update.service \
    systemd-sysctl.service systemd-modules-load.service systemd-binfmt.service \
    proc-sys-fs-binfmt_misc.automount proc-sys-fs-binfmt_misc.mount \
    systemd-timesyncd.service systemd-time-wait-sync.service time-set.target \
    systemd-random-seed.service systemd-remount-fs.service systemd-fsck-root.service \
    systemd-pstore.service systemd-tmpfiles-clean.timer kmod-static-nodes.service \
    dev-hugepages.mount dev-mqueue.mount sys-kernel-debug.mount sys-kernel-tracing.mount \
    sys-kernel-config.mount sys-fs-fuse-connections.mount swap.target \
    apt-daily.timer apt-daily-upgrade.timer fstrim.timer e2scrub_all.timer e2scrub_reap.service \
    logrotate.timer man-db.timer cron.service apparmor.service \
    networking.service systemd-networkd.service ssh.service ssh.socket; do
    ln -sfn /dev/null "$units/$unit"
done
# The machine image forbids starting services from package scripts; a server does not.
rm -f /usr/sbin/policy-rc.d
rm -f /etc/machine-id
systemd-machine-id-setup >/dev/null 2>&1 || true
exec /lib/systemd/systemd --system --unit=basic.target
