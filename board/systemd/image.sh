# shellcheck shell=bash disable=SC2154  # the variables come from scripts/board-test
# Part of scripts/board-test --systemd (sourced; uses its variables): the
# Debian bookworm arm64 root file system with systemd, its disk image, the
# shared folder, and the run of the host driver.

# The root file system: systemd, the tools the checks use, and the package's
# dependencies (so that installing it needs no archive). Built once per list.
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/|.*//; s/ //g' | sort -u | paste -sd,)
include="systemd,systemd-sysv,udev,dbus,kmod,iproute2,busybox,gpiod,init-system-helpers,$deps"
rkey=$(echo "$include" | sha256sum | cut -c1-12)
rootfs=$cache/rootfs-bookworm-$rkey
if [ ! -f "$rootfs/.done" ]; then
  say "building the Debian bookworm arm64 root file system (once)"
  rm -rf "$rootfs" "$rootfs.tmp"
  # Foreign maintainer scripts run through qemu-aarch64-static (binfmt_misc,
  # registered by scripts/setup-board). The machine's own apt sources.
  nice -n 10 mmdebstrap --mode=root --arch=arm64 --variant=apt --include="$include" \
    bookworm "$rootfs.tmp" /etc/apt/sources.list.d/debian.sources >&2
  rm -rf "$rootfs.tmp"/var/cache/apt/archives/*.deb "$rootfs.tmp"/var/lib/apt/lists/*_Packages
  touch "$rootfs.tmp/.done"
  mv "$rootfs.tmp" "$rootfs"
fi

# The disk image: the root file system, the kernel's modules the board needs,
# the command loop's unit. Booted with snapshot=on: every run starts clean.
ikey=$(cat board/systemd/board-ctl.service board/systemd/image.sh | sha256sum | cut -c1-12)
image=$cache/root-$rkey-$kver-$modkey-$ikey.img
if [ ! -f "$image" ]; then
  say "making the root disk image"
  rm -f "$cache"/root-*.img  # images of older root file systems, kernels or board files
  stage=$work/rootfs
  cp -a "$rootfs" "$stage"
  rm -f "$stage/.done"
  mdir=$stage/lib/modules/$kver
  python3 board/modules_closure.py "$kmods/modules.dep" "${board_modules[@]}" |
    while read -r rel; do
      mkdir -p "$mdir/$(dirname "$rel")"
      cp "$kmods/$rel" "$mdir/$rel"
    done
  mkdir -p "$mdir/extra"
  cp "$mod"/*.ko "$mdir/extra/"
  cp "$kmods"/modules.builtin* "$kmods/modules.order" "$mdir/"
  depmod -b "$stage" "$kver"
  echo board >"$stage/etc/hostname"
  printf '/dev/vda / ext4 rw,noatime 0 1\n' >"$stage/etc/fstab"
  install -m 0644 board/systemd/board-ctl.service "$stage/etc/systemd/system/"
  ln -sf /etc/systemd/system/board-ctl.service "$stage/etc/systemd/system/multi-user.target.wants/"
  # Nothing logs in on the console; nothing waits for a network manager.
  ln -sf /dev/null "$stage/etc/systemd/system/serial-getty@ttyAMA0.service"
  ln -sf /dev/null "$stage/etc/systemd/system/getty@tty1.service"
  ln -sf /dev/null "$stage/etc/systemd/system/systemd-networkd-wait-online.service"
  rm -f "$image.tmp"
  mke2fs -q -t ext4 -L root -d "$stage" "$image.tmp" 2G >/dev/null
  rm -rf "$stage"
  mv "$image.tmp" "$image"
fi

mkdir -p "$share/board/systemd"
cp board/board-lib.sh "$share/board/"
cp board/systemd/ctl board/systemd/lib.sh "$share/board/systemd/"
cp "$deb" "$share/tarsel.deb"
aarch64-linux-gnu-gcc -static -O2 -Wall -Wextra -Werror -o "$share/bin/probe" board/probe.c

say "booting the emulated board (systemd)"
python3 board/driver.py --work "$work" --kernel "$kdir/boot/vmlinuz-$kver" \
  --initrd "$work/initrd.gz" --share "$share" --root "$root" --image "$image" "$@"
