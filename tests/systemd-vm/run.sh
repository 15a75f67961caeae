#!/bin/bash
# run.sh SHARE: runs inside the guest (started by parentry-vm.service once the boot is done).
# Starts the processes that need a running system (logins, transient units and scopes, held
# connections, a user manager of root's), runs SHARE/parentry in every mode, records the ground
# truth next to it (/proc before and after, systemctl show of every manager, ps, ss), times it,
# then runs the degraded cases. Everything lands in SHARE/out; judge.py reads it on the host.
# SHARE/env sets RUNS (timed runs per mode), SCENARIOS and LAYOUT.
set -u
share=${1:?usage: run.sh SHARE}
RUNS=3
SCENARIOS="bus-frozen user-frozen reloading moving many no-systemd socket-swap bus-stopped"
LAYOUT=unknown
[ -f "$share/env" ] && . "$share/env"
out=$share/out
tmp=/run/parentry-vm
mkdir -p "$out" "$tmp"
tool=/usr/local/sbin/parentry
install -m 0755 "$share/parentry" "$tool"
alice=1000
as_user() { local uid=$1; shift; runuser -u "$(id -nu "$uid")" -- env XDG_RUNTIME_DIR=/run/user/$uid "$@"; }

step() { echo "run.sh: $*"; echo "$(cut -d' ' -f1 /proc/uptime) $*" >>"$out/steps.log"; }

# tool NAME ARGS...: one run; NAME.out, NAME.err and NAME.meta (status, wall time in ms).
tool() {
  local name=$1; shift
  local t0 t1 rc
  t0=$(date +%s%N)
  "$tool" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err"
  rc=$?
  t1=$(date +%s%N)
  printf 'status=%d ms=%d args=%s\n' "$rc" $(( (t1 - t0) / 1000000 )) "$*" >"$tmp/$name.meta"
  # The units that have processes now, for the degraded cases' judge.
  ps -eo pid=,unit=,uunit= >"$tmp/$name.ps"
  cp "$tmp/$name.out" "$tmp/$name.err" "$tmp/$name.meta" "$tmp/$name.ps" "$out/"
}

# timed NAME COUNT COMMAND...: COUNT runs, their output dropped; one wall time (us) per line.
timed() {
  local name=$1 count=$2 i t0 t1
  shift 2
  : >"$tmp/$name.times"
  for i in $(seq "$count"); do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000 )) >>"$tmp/$name.times"
  done
  cp "$tmp/$name.times" "$out/"
}

# procdump FILE: pid, ppid, start ticks, state, effective uid, control groups, exe, command line;
# and in FILE.pid the dumping process's own pid. Taken before and after the tool's runs: only
# processes alike in both are judged.
procdump() {
  perl -e '
    open(my $p, ">", $ARGV[0]) or die; print $p "$$\n"; close $p;
    opendir(my $d, "/proc") or die;
    for my $pid (sort { $a <=> $b } grep { /^\d+$/ } readdir $d) {
      open(my $s, "<", "/proc/$pid/stat") or next; my $stat = <$s>; close $s;
      $stat =~ s/^.*\) //s; my @f = split / /, $stat;
      my $cg = ""; if (open(my $c, "<", "/proc/$pid/cgroup")) { local $/; $cg = <$c>; $cg =~ s/\n/;/g; }
      my $euid = ""; if (open(my $u, "<", "/proc/$pid/status")) { while (<$u>) { $euid = (split)[2] if /^Uid:/ } }
      my $cmd = ""; if (open(my $a, "<", "/proc/$pid/cmdline")) { local $/; $cmd = <$a> // ""; $cmd =~ s/\0/ /g; $cmd =~ s/[\t\n]/ /g; }
      my $exe = readlink("/proc/$pid/exe") // "";
      print join("\t", $pid, $f[1], $f[19], $f[0], $euid, $cg, $exe, substr($cmd, 0, 120)), "\n";
    }' "$1.pid" >"$1"
}

wait_user_manager() {
  local uid=$1 i
  for i in $(seq 100); do
    case $(as_user "$uid" systemctl --user is-system-running 2>/dev/null) in
      running|degraded) return 0 ;;
    esac
    sleep 0.2
  done
}

step "waiting for the boot to finish ($LAYOUT)"
systemctl is-system-running --wait >"$out/system-state.txt" 2>&1
step "system is $(cat "$out/system-state.txt")"
cat /proc/cmdline >"$out/cmdline.txt"
mount | grep cgroup >"$out/cgroup-mounts.txt"
wait_user_manager 1000
wait_user_manager 1001

step "starting the processes"
hold() {  # hold HOST:PORT: a client that keeps a connection open
  perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new($ARGV[0]) or die "$ARGV[0]: $!"; sleep 900' "$1" &
}
hold 127.0.0.1:7008   # vm-acceptor.service (Accept=no) starts, with a handler child
hold 127.0.0.1:7007   # an instance of vm-echo@.service (Accept=yes) runs cat
hold 127.0.0.1:7001   # the forking daemon's own listener
ssh_in() {
  ssh -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    "$1@127.0.0.1" "$2" </dev/null >/dev/null 2>&1 &
}
ssh_in alice 'sleep 900'          # a session scope below sshd
# Transient units: a service (its file below /run/systemd/transient), a scope, a user's.
systemd-run --quiet --unit=vm-transient /bin/sleep 900
systemd-run --quiet --scope --unit=vm-scope /bin/sleep 900 </dev/null >/dev/null 2>&1 &
as_user 1000 systemd-run --user --quiet --unit=vm-user-transient /bin/sleep 900
# An orphan of this unit, reparented to pid 1 and still in parentry-vm.service.
setsid sh -c '/bin/sleep 900 & exit 0'
# A process of this unit moved into another unit with a file (instance "one" of the template).
sleep 900 &
moved=$!
group=$(systemctl show -P ControlGroup vm-sleeper@one.service)
for base in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  [ -f "$base$group/cgroup.procs" ] && echo "$moved" >"$base$group/cgroup.procs"
done
as_user 1000 busctl --user list >/dev/null 2>&1    # the user's own bus (dbus.service, socket-activated)
# A unit whose group systemd escapes ("_cpu.service"), and an escaped instance name.
printf '[Service]\nExecStart=/bin/sleep 900\n' >/etc/systemd/system/cpu.service
systemctl daemon-reload
systemctl start cpu.service 'vm-sleeper@x\x2dy.service'
# root's own manager (user@0.service, started by root's login) with a unit of its own.
mkdir -p /root/.config/systemd/user
printf '[Service]\nExecStart=/bin/sleep 900\n' >/root/.config/systemd/user/vm-root.service
ssh_in root 'sleep 900'
for i in $(seq 100); do [ -S /run/user/0/systemd/private ] && break; sleep 0.2; done
wait_user_manager 0
XDG_RUNTIME_DIR=/run/user/0 systemctl --user start vm-root.service
# A user's unit file linked from a directory whose name holds control and bidi characters.
evil=$(printf '/tmp/evil\033[2J\033]0;pwned\007\u202e\tdir')
mkdir -p "$evil"
printf '[Service]\nExecStart=/bin/sleep 900\n' >"$evil/vm-evil.service"
chown -R alice "$evil"
as_user 1000 systemctl --user link "$evil/vm-evil.service" >"$out/evil-link.txt" 2>&1
as_user 1000 systemctl --user start vm-evil.service >>"$out/evil-link.txt" 2>&1
# A zombie, never reaped by its parent.
perl -e 'if (fork) { sleep 900 } else { exit 0 }' &
sleep 1.5
step "processes started"

# ---- The tool in every mode, the truth around it -------------------------------------------

procdump "$out/proc-before.tsv"
tool tree --nocolor
tool sources --nocolor --sources
tool json --json
tool standard --nocolor --standard
tool json-standard --json --standard
tool json-timeline --json --timeline
tool ascii-all --nocolor --ascii --sources --timestamps --args
sshd=$(systemctl show -P MainPID ssh.service)
tool pid-sshd-json --json --pid "$sshd"
procdump "$out/proc-after.tsv"
step "tool runs done"

props=Id,MainPID,ControlGroup,FragmentPath,Transient
systemctl show -p "$props" '*' >"$out/show-system.txt" 2>&1
for unit in $(systemctl list-units --plain --no-legend 'user@*.service' | awk '{print $1}'); do
  uid=${unit#user@}; uid=${uid%.service}
  as_user "$uid" systemctl --user show -p "$props" '*' >"$out/show-user-$uid.txt" 2>&1
done
ps -eo pid,ppid,unit,uunit,user,cmd >"$out/ps.txt" 2>&1
cp /etc/passwd "$out/passwd.txt"
ss -tuanpe >"$out/ss.txt" 2>&1
systemd-cgls --no-pager >"$out/cgls.txt" 2>&1
step "ground truth recorded"

"$tool" --nocolor >/dev/null 2>&1  # the caches warmed once
timed t-true "$RUNS" /bin/true
timed t-ps "$RUNS" ps -e
timed t-default "$RUNS" "$tool" --nocolor
timed t-standard "$RUNS" "$tool" --nocolor --standard
timed t-json "$RUNS" "$tool" --json
step "timings done"

# ---- Degraded cases -------------------------------------------------------------------------

for s in $SCENARIOS; do
  case $s in
    bus-frozen)  # the system bus takes connections and never answers
      bus=$(systemctl show -P MainPID dbus.service)
      kill -STOP "$bus"
      tool bus-frozen --json
      timed t-bus-frozen "$RUNS" "$tool" --nocolor
      kill -CONT "$bus" ;;
    user-frozen)  # alice's manager never answers on its private socket
      manager=$(systemctl show -P MainPID "user@$alice.service")
      kill -STOP "$manager"
      tool user-frozen --json
      tool user-frozen-text --nocolor
      timed t-user-frozen "$RUNS" "$tool" --nocolor
      kill -CONT "$manager" ;;
    reloading)  # systemd reloads its units again and again while the tool asks
      timed t-daemon-reload "$RUNS" systemctl daemon-reload
      ( while :; do systemctl daemon-reload; done ) >/dev/null 2>&1 &
      loop=$!
      sleep 0.5
      # A run may still fall between two reloads, or its questions be answered by a reload's
      # end within its time: up to 12 runs, until one is caught mid-reload and says so.
      for i in $(seq 12); do
        tool "reloading-$i" --json
        grep -q '^Could not ask ' "$tmp/reloading-$i.err" && break
      done
      kill "$loop"; wait "$loop" 2>/dev/null ;;
    moving)  # a shell moves itself between two units, again and again, while the tool walks
      procs() {
        local group base
        group=$(systemctl show -P ControlGroup "$1")
        for base in /sys/fs/cgroup/systemd /sys/fs/cgroup; do
          [ -f "$base$group/cgroup.procs" ] && { echo "$base$group/cgroup.procs"; return; }
        done
      }
      one=$(procs vm-sleeper@one.service) two=$(procs vm-sleeper@two.service)
      sh -c "while :; do echo 0 >'$one'; echo 0 >'$two'; done" &
      mover=$!
      echo "$mover" >"$out/moving.pid"
      # Until it has moved once: before that it is in this unit, below this shell.
      for i in $(seq 100); do grep -q vm-sleeper "/proc/$mover/cgroup" && break; sleep 0.02; done
      for i in $(seq 20); do tool "moving-$i" --json; done
      kill "$mover"; wait "$mover" 2>/dev/null ;;
    many)  # 200 more units, asked all at once
      systemctl start $(printf 'vm-sleeper@m%d.service ' $(seq 200))
      for i in 1 2 3; do tool "many-$i" --json; done
      timed t-many "$RUNS" "$tool" --nocolor
      systemctl stop 'vm-sleeper@m*.service' ;;
    no-systemd)  # /run/systemd hidden: nothing loaded, nothing asked
      unshare -m sh -c 'mount -t tmpfs tmpfs /run/systemd && exec "$0" --json' "$tool" \
        >"$out/no-systemd.out" 2>"$out/no-systemd.err"
      echo "status=$?" >"$out/no-systemd.meta"
      unshare -m sh -c 'mount -t tmpfs tmpfs /run/systemd &&
        exec strace -f -e trace=openat,connect -o /run/parentry-vm/no-systemd.strace "$0" --nocolor' \
        "$tool" >/dev/null 2>&1
      cp "$tmp/no-systemd.strace" "$out/" 2>/dev/null ;;
    socket-swap)  # alice points her manager's private socket at the system manager's
      # A process of alice's in a group she made, named like a system unit.
      cat >/tmp/vm-mover.sh <<'MOVER'
group=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
[ -n "$group" ] || group=$(sed -n 's/^0:://p' /proc/self/cgroup)
base=/sys/fs/cgroup; [ -d /sys/fs/cgroup/systemd ] && base=/sys/fs/cgroup/systemd
dir=$base${group%/*}/ssh.service
mkdir -p "$dir"; sleep 900 & echo $! >"$dir/cgroup.procs"; wait
MOVER
      as_user 1000 systemd-run --user --quiet --unit=vm-mover /bin/sh /tmp/vm-mover.sh
      sleep 1
      private=/run/user/$alice/systemd/private
      as_user 1000 sh -c "mv $private $private.real && ln -s /run/systemd/private $private"
      tool socket-swap --json
      tool socket-swap-text --nocolor
      as_user 1000 sh -c "rm $private && mv $private.real $private"
      as_user 1000 systemctl --user stop vm-mover.service ;;
    bus-stopped)  # no system bus at all
      systemctl stop dbus.socket dbus.service
      tool bus-stopped --json
      timed t-bus-stopped "$RUNS" "$tool" --nocolor
      systemctl start dbus.socket dbus.service ;;
  esac
  step "scenario $s done"
done
step "finished"
