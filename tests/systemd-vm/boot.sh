#!/usr/bin/env bash
# boot.sh IMAGE_DIR LAYOUT BINARY OUT: boots the guest of IMAGE_DIR (image.sh) in QEMU, on a
# throw-away overlay of its image, with the control groups in LAYOUT (unified, hybrid or
# legacy); hands it BINARY and run.sh over a 9p share; the guest runs the test and powers off.
# Its results land in OUT (replaced). systemd runs only inside the guest. The virtual machine
# this script started is stopped, by its pid, when it does not power off in time.
#
# Environment: ACCEL (kvm, tcg or auto: KVM only where the host's is hardware virtualisation,
# kvm_intel or kvm_amd, since a paravirtual KVM cannot boot a stock kernel), RUNS (timed runs
# per mode in the guest, default 3), SCENARIOS (the degraded cases, default all), MEM (MiB,
# default 1024), CPUS (default 2), TIMEOUT (seconds, default 420).
set -euo pipefail

image=${1:?usage: boot.sh IMAGE_DIR LAYOUT BINARY OUT}
layout=${2:?} binary=${3:?} out=${4:?}
here=$(cd "$(dirname "$0")" && pwd)
RUNS=${RUNS:-3}
SCENARIOS=${SCENARIOS:-bus-frozen user-frozen reloading moving many no-systemd socket-swap bus-stopped}
MEM=${MEM:-1024} CPUS=${CPUS:-2} TIMEOUT=${TIMEOUT:-420} ACCEL=${ACCEL:-auto}
die() { echo "boot.sh ($layout): $*" >&2; exit 1; }

case $layout in
  unified) append= ;;
  hybrid) append=systemd.unified_cgroup_hierarchy=0 ;;
  legacy) append="systemd.unified_cgroup_hierarchy=0 systemd.legacy_systemd_cgroup_controller=1" ;;
  *) die "LAYOUT is unified, hybrid or legacy" ;;
esac
if [ "$ACCEL" = auto ]; then
  ACCEL=tcg
  if [ -w /dev/kvm ] && { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; }; then
    ACCEL=kvm
  fi
fi
case $ACCEL in
  kvm) accel=(-enable-kvm -cpu host) ;;
  tcg) accel=(-accel tcg,thread=multi -cpu max) ;;
  *) die "ACCEL is kvm, tcg or auto" ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/parentry-vm.XXXXXX")
qemu=
cleanup() {
  if [ -n "$qemu" ] && kill -0 "$qemu" 2>/dev/null; then kill "$qemu"; wait "$qemu" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

share=$work/share
mkdir -p "$share"
install -m 0755 "$binary" "$share/parentry"
install -m 0644 "$here/run.sh" "$share/run.sh"
printf 'RUNS=%q\nSCENARIOS=%q\nLAYOUT=%q\n' "$RUNS" "$SCENARIOS" "$layout" >"$share/env"
echo $((TIMEOUT - 30)) >"$share/timeout"
qemu-img create -q -f qcow2 -F raw -b "$image/rootfs.img" "$work/overlay.qcow2"

console=$work/console.log
start=$(date +%s%N)
qemu-system-x86_64 "${accel[@]}" -m "$MEM" -smp "$CPUS" \
  -nodefaults -no-user-config -display none -no-reboot -nic none \
  -serial "file:$console" -monitor none \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 panic=-1 $append" \
  -drive "file=$work/overlay.qcow2,if=virtio,format=qcow2,cache=unsafe" \
  -virtfs "local,path=$share,mount_tag=share,security_model=none,id=share" \
  </dev/null >"$work/qemu.log" 2>&1 &
qemu=$!

booted= state=running
while kill -0 "$qemu" 2>/dev/null; do
  elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ -z "$booted" ] && grep -q 'parentry-vm: started' "$console" 2>/dev/null; then booted=$elapsed; fi
  # A KVM that cannot run this kernel shows nothing at all.
  if [ "$elapsed" -gt 60000 ] && ! grep -aq 'Linux version' "$console"; then
    state="the guest's kernel printed nothing in 60 s (ACCEL=$ACCEL; try ACCEL=tcg)"
    break
  fi
  if [ "$elapsed" -gt $((TIMEOUT * 1000)) ]; then state="no power-off within $TIMEOUT s"; break; fi
  sleep 0.2
done
rc=0
if [ "$state" = running ]; then
  wait "$qemu" || rc=$?
  state=ok
  [ "$rc" = 0 ] || state="qemu ended with status $rc"
else
  kill "$qemu" 2>/dev/null || true
  wait "$qemu" 2>/dev/null || true
fi
qemu=
total=$(( ($(date +%s%N) - start) / 1000000 ))

rm -rf "$out"
mkdir -p "$out"
[ -d "$share/out" ] && cp -a "$share/out/." "$out/"
cp "$console" "$out/console.log"
cp "$work/qemu.log" "$out/qemu.log"
printf 'boot_ms=%s\ntotal_ms=%s\nstate=%s\naccel=%s\nlayout=%s\n' "${booted:-unknown}" "$total" \
  "$state" "$ACCEL" "$layout" >"$out/host.txt"
[ "$state" = ok ] || die "$state (console: $out/console.log)"
grep -q ' finished$' "$out/steps.log" 2>/dev/null || die "the guest's test did not finish (console: $out/console.log)"
