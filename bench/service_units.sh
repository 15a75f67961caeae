#!/usr/bin/env bash
# What service units cost: the tool on population A (2,000 sleepers + 100 processes holding 8
# sockets each, in a pid namespace of its own) with unit facts available against without them.
# With them, systemd seems to run (/run/systemd/system exists in the tool's mount namespace), a
# private D-Bus daemon with python3-dbusmock's systemd answers for 10 units with files, and the
# population's processes are spread over those units' control groups, in every hierarchy that
# systemd keeps its units in (the named one and the unified one, as systemd keeps both on a
# hybrid layout; in a control-group namespace of their own, mounted afresh there as the
# namespace's own manager would mount them). Without them, /run/systemd/system is missing: no
# control group is read and nothing is asked. Both run through nsenter, in turn in every round;
# the figure is the median over the rounds of the per-round ratio of wall times.
# Usage (as root): bench/service_units.sh [ROUNDS]   (at least 11)
#        bench/service_units.sh --run 'COMMAND'      runs COMMAND in the same set-up instead,
#          with the two runs of the tool in $WITH_UNITS and $WITHOUT_UNITS (to time them with
#          another harness)
#        PARENTRY=BINARY bench/service_units.sh ...  times BINARY instead of build/parentry
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
units=10
tool=${PARENTRY:-$PWD/build/parentry}

if [ "${1:-}" = --inside ]; then
  # pid 1 of the population's namespace. Two mount namespaces for the tool, held by sleepers:
  # one where systemd seems to run, one where it does not.
  shift
  unshare --mount --propagation private sh -c \
    "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && $REMOUNT && exec sleep infinity" &
  with=$!
  unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /run && exec sleep infinity' &
  without=$!
  start_population --sleepers 2000 --holders 100 --sockets 8
  i=0
  for pid in $(pgrep -P "$population_PID"); do
    for group in $GROUPS_MADE; do
      echo "$pid" > "$group/system.slice/bench-$((i % units)).service/cgroup.procs"
    done
    i=$((i + 1))
  done
  export WITH_UNITS="nsenter --mount=/proc/$with/ns/mnt $tool --nocolor"
  export WITHOUT_UNITS="nsenter --mount=/proc/$without/ns/mnt $tool --nocolor"
  # The two really differ: one shows the units' nodes, the other none.
  $WITH_UNITS | grep -c '^┣╸/etc/systemd/system/bench-' >&2 || true
  if [ "$1" = --run ]; then
    bash -c "$2"
  else
    for ((round = 1; round <= $2; ++round)); do
      read -r a _ < <(build/peers_helper measure $WITH_UNITS)
      read -r b _ < <(build/peers_helper measure $WITHOUT_UNITS)
      echo "$a $b"
    done
  fi
  kill "$population_PID" "$with" "$without"
  exit 0
fi

mode=(--rounds "${1:-11}")
if [ "${1:-}" = --run ]; then
  mode=(--run "$2")
elif [ "${1:-11}" -lt 11 ]; then
  echo "at least 11 rounds" >&2
  exit 1
fi
[ "$(id -u)" = 0 ] || { echo "bench/service_units.sh needs root (namespaces, control groups)" >&2; exit 1; }
for command in dbus-daemon dbus-send unshare nsenter; do
  command -v "$command" >/dev/null ||
    { echo "needs $command (dbus-daemon, dbus-bin, util-linux)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import dbusmock' 2>/dev/null || { echo "needs python3-dbusmock" >&2; exit 1; }
build_default parentry peers_helper

# The hierarchies systemd keeps its units in, mounted from their roots: "KIND POINT" for the
# named one and the unified one. A mountinfo line: ID PARENT DEVICE ROOT POINT OPTIONS
# [TAGS...] - TYPE SOURCE SUPER_OPTIONS.
hierarchies=$(awk '$4 == "/" {
  for (i = 7; $i != "-"; ++i) {}
  if ($(i + 1) == "cgroup" && ("," $(i + 3) ",") ~ /,name=systemd,/) print "named", $5
  if ($(i + 1) == "cgroup2") print "unified", $5
}' /proc/self/mountinfo)
[ -n "$hierarchies" ] || { echo "no control-group hierarchy to put units in" >&2; exit 1; }
export REMOUNT=true GROUPS_MADE=""
homes=()
while read -r kind point; do
  GROUPS_MADE="$GROUPS_MADE $point/parentry-bench-$$"
  if [ "$kind" = named ]; then
    REMOUNT="$REMOUNT && umount -l $point && mount -t cgroup -o none,name=systemd cgroup $point"
    line='^[0-9]+:([^:]*,)?name=systemd(,[^:]*)?:'
    home=$(grep -E "$line" /proc/self/cgroup | head -1 | cut -d: -f3)
  else
    REMOUNT="$REMOUNT && umount -l $point && mount -t cgroup2 cgroup2 $point"
    home=$(grep -E '^0::' /proc/self/cgroup | head -1 | cut -d: -f3)
  fi
  homes+=("$point${home%/}")
done <<<"$hierarchies"

work=$(mktemp -d)
cleanup() {
  for home in "${homes[@]}"; do echo $$ > "$home/cgroup.procs" || true; done
  [ -n "${bus:-}" ] && kill "$bus" 2>/dev/null
  [ -n "${mock:-}" ] && kill "$mock" 2>/dev/null
  for group in $GROUPS_MADE; do
    for ((k = 0; k < 50; ++k)); do
      find "$group" -depth -type d -exec rmdir {} + 2>/dev/null && break
      sleep 0.1
    done
  done
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/bus.conf" <<CONFIG
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$work/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/>
<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/></policy></busconfig>
CONFIG
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
dbus-daemon --nofork --nopidfile --config-file="$work/bus.conf" &
bus=$!
for ((k = 0; k < 100; ++k)); do [ -S "$work/bus" ] && break; sleep 0.05; done
/usr/bin/python3 -m dbusmock --template systemd >/dev/null 2>&1 &
mock=$!
send() { dbus-send --system --print-reply --reply-timeout=5000 --dest=org.freedesktop.systemd1 "$@" >/dev/null; }
for ((k = 0; k < 200; ++k)); do
  send /org/freedesktop/systemd1 org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.systemd1.Manager string:Version 2>/dev/null && break
  sleep 0.05
done
for ((k = 0; k < units; ++k)); do
  for group in $GROUPS_MADE; do mkdir -p "$group/system.slice/bench-$k.service"; done
  send /org/freedesktop/systemd1 org.freedesktop.DBus.Mock.AddMockUnit string:bench-$k.service
  send "/org/freedesktop/systemd1/unit/bench_${k}_service" org.freedesktop.DBus.Mock.AddProperty \
    string:org.freedesktop.systemd1.Unit string:FragmentPath \
    variant:string:/etc/systemd/system/bench-$k.service
done

# The namespaces' root groups are the script's own groups while it makes them.
for group in $GROUPS_MADE; do echo $$ > "$group/cgroup.procs"; done
if [ "${mode[0]}" = --run ]; then
  unshare --pid --fork --mount-proc --cgroup "$0" --inside --run "${mode[1]}"
  exit 0
fi
rounds=${mode[1]}
results=$(unshare --pid --fork --mount-proc --cgroup "$0" --inside --rounds "$rounds")
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio=$(awk '{ print $1 / $2 }' <<<"$results" | median)
with_ms=$(awk '{ print $1 / 1000 }' <<<"$results" | median)
without_ms=$(awk '{ print $2 / 1000 }' <<<"$results" | median)
printf "%d rounds, %d cores: with units %.1f ms, without %.1f ms: %.2fx\n" \
  "$rounds" "$(nproc)" "$with_ms" "$without_ms" "$ratio"
