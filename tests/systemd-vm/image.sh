#!/usr/bin/env bash
# image.sh: prints the directory of the guest image that boots a real systemd for the tests,
# building it first when the cache holds none made from the same inputs. The image is a Debian
# guest made with mmdebstrap: systemd and the services the tests place, the files of guest/
# beside this script, two lingering users. It is kept outside the checkout, in
# $PARENTRY_VM_CACHE (default: $XDG_CACHE_HOME/parentry/systemd-vm, else
# /var/cache/parentry/systemd-vm), in a directory named after a hash of everything that makes
# it: this script, the tree of guest/, the suite, the extra packages and the apt sources. Other
# images there are removed once a new one is made. Building needs root (mmdebstrap's root mode
# keeps owners and device nodes); nothing here boots anything.
#
# Environment: SUITE (default bookworm), EXTRA_PKGS (more packages, comma-separated), MIRRORS
# (apt sources, one mmdebstrap mirror argument per line; default: this host's sources of SUITE),
# APT_OPTS (apt options, one per line; default: this host's proxy and date-check settings).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
SUITE=${SUITE:-bookworm}
EXTRA_PKGS=${EXTRA_PKGS:-}
die() { echo "image.sh: $*" >&2; exit 1; }

# apt reaches the archive as this host's does: its Debian sources of the suite, its settings.
if [ -z "${MIRRORS:-}" ]; then
  MIRRORS=$(grep -lw -- "$SUITE" /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
              /etc/apt/sources.list.d/*.sources 2>/dev/null | xargs -r grep -l debian || true)
fi
if [ -z "${APT_OPTS:-}" ]; then
  APT_OPTS=$(apt-config dump Acquire::Check-Valid-Until Acquire::Check-Date \
               Acquire::http::Proxy Acquire::https::Proxy 2>/dev/null || true)
fi

# The inputs' hash: a file of the mirrors counts by its content, not its name.
inputs() {
  cat "$0"
  (cd "$here/guest" && find . -print0 | LC_ALL=C sort -z |
     xargs -0 stat -c '%n %a %F' && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 cat)
  printf 'suite=%s\nextra=%s\n' "$SUITE" "$EXTRA_PKGS"
  while IFS= read -r m; do
    if [ -f "$m" ]; then cat "$m"; else printf '%s\n' "$m"; fi
  done <<<"$MIRRORS"
}
key=$(inputs | sha256sum | cut -c1-16)
cache=${PARENTRY_VM_CACHE:-${XDG_CACHE_HOME:-/var/cache}/parentry/systemd-vm}
out=$cache/$key
if [ -f "$out/done" ]; then echo "$out"; exit 0; fi

[ "$(id -u)" = 0 ] || die "no image for these inputs in $cache, and building one needs root"
need=()
command -v mmdebstrap >/dev/null || need+=(mmdebstrap)
command -v mke2fs >/dev/null || need+=(e2fsprogs)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >&2 ||
    die "could not install ${need[*]}"
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/build.XXXXXX")
chmod 0755 "$work"  # apt downloads as the user _apt
cleanup() {
  # mmdebstrap unmounts what it mounted; nothing is removed while anything is mounted there.
  grep -q " $work/" /proc/self/mountinfo || rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/customize" <<'EOF'
#!/bin/bash
# Runs on the finished tree ($1), with the files to copy into it ($2).
set -euo pipefail
root=$1 files=$2
in_root() { chroot "$root" "$@"; }
in_root useradd --create-home --uid 1000 --shell /bin/bash alice
in_root useradd --create-home --uid 1001 --shell /bin/bash bob
cp -a "$files/." "$root/"
for user in alice bob; do
  wants=$root/home/$user/.config/systemd/user/default.target.wants
  mkdir -p "$wants"
  for unit in "$root/home/$user/.config/systemd/user/"*.service; do
    ln -sf "../$(basename "$unit")" "$wants/$(basename "$unit")"
  done
  in_root chown -R "$user:$user" "/home/$user"
  mkdir -p "$root/var/lib/systemd/linger" && touch "$root/var/lib/systemd/linger/$user"
done
in_root systemctl enable parentry-vm.service vm-forking.service vm-echo.socket \
  vm-acceptor.socket vm-sleeper@one.service vm-sleeper@two.service vm-delegate.service
# root logs in as alice and as itself over ssh to 127.0.0.1: sessions below sshd.
mkdir -p "$root/root/.ssh" "$root/home/alice/.ssh"
in_root ssh-keygen -q -t ed25519 -N '' -C parentry-vm -f /root/.ssh/id_ed25519
cp "$root/root/.ssh/id_ed25519.pub" "$root/home/alice/.ssh/authorized_keys"
cp "$root/root/.ssh/id_ed25519.pub" "$root/root/.ssh/authorized_keys"
in_root chown -R alice:alice /home/alice/.ssh
chmod 700 "$root/home/alice/.ssh"
# A machine id of its own: no first-boot presets, the same guest at every boot.
printf '%s\n' "$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')" >"$root/etc/machine-id"
# The kernel's modules that a guest without devices never loads, and a smaller initramfs.
kver=$(ls "$root/lib/modules" | head -n1)
m=$root/lib/modules/$kver/kernel
rm -rf "$m/drivers/gpu" "$m/drivers/media" "$m/drivers/net/wireless" "$m/drivers/net/ethernet" \
  "$m/drivers/infiniband" "$m/drivers/staging" "$m/drivers/usb" "$m/drivers/bluetooth" \
  "$m/drivers/iio" "$m/drivers/mtd" "$m/drivers/isdn" "$m/drivers/hid" "$m/sound" \
  "$m/net/wireless" "$m/net/mac80211" "$m/net/bluetooth"
in_root depmod -a "$kver"
in_root update-initramfs -u -k "$kver" >/dev/null
EOF
chmod 0755 "$work/customize"

pkgs=systemd,systemd-sysv,dbus,dbus-user-session,libsystemd0,libpam-systemd,udev,kmod
pkgs+=,linux-image-amd64,initramfs-tools,procps,iproute2,psmisc,strace
pkgs+=,cron,rsyslog,openssh-server,openssh-client,nginx-light
[ -n "$EXTRA_PKGS" ] && pkgs+=,$EXTRA_PKGS
args=(--mode=root --variant=apt --include="$pkgs"
      --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*'
      --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright'
      # The initramfs settings are in place before the kernel's package makes the first one.
      --essential-hook="copy-in $here/guest/etc/initramfs-tools /etc"
      --customize-hook="$work/customize \"\$1\" $here/guest")
while IFS= read -r opt; do [ -n "$opt" ] && args+=(--aptopt="$opt"); done <<<"$APT_OPTS"
mirrors=()
while IFS= read -r m; do [ -n "$m" ] && mirrors+=("$m"); done <<<"$MIRRORS"

echo "image.sh: building the guest image $key (log: $work/build.log)" >&2
start=$SECONDS
if ! mmdebstrap "${args[@]}" "$SUITE" "$work/root" "${mirrors[@]}" >"$work/build.log" 2>&1; then
  tail -n 30 "$work/build.log" >&2
  die "mmdebstrap failed"
fi
cp "$(ls "$work"/root/boot/vmlinuz-* | sort -V | tail -n1)" "$work/vmlinuz"
cp "$(ls "$work"/root/boot/initrd.img-* | sort -V | tail -n1)" "$work/initrd.img"
mke2fs -q -F -t ext4 -L parentry-root -d "$work/root" "$work/rootfs.img" 1G >>"$work/build.log" 2>&1 ||
  die "mke2fs failed"
rm -rf "$work/root"
echo "built in $((SECONDS - start)) s" >"$work/done"
# The new image takes its place whole; the cache keeps no other.
rm -rf "$out"
mv "$work" "$out"
for old in "$cache"/*/; do
  [ "${old%/}" = "$out" ] || [ ! -f "$old/done" ] || rm -rf "$old"
done
echo "image.sh: built in $((SECONDS - start)) s" >&2
echo "$out"
