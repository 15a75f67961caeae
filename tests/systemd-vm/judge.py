#!/usr/bin/env python3
"""judge.py OUT [SCHEMA]: judges what parentry printed inside the guest (boot.sh's OUT) against
the ground truth recorded beside it, and prints a table of the processes and every fault, each
naming the processes or units it concerns. Exits 1 on a fault.

The rule: a process whose unit was loaded from a file (its manager names a FragmentPath and it
is not Transient) and whose BSD parent is not in that unit hangs under that unit's node, directly
below pid 1; every other process hangs under its BSD parent. A user's own manager (the group
init.scope of user@UID.service) is in the system's unit user@UID.service. The units come from ps
(libsystemd's reading of each process's group), their files from their managers (systemctl
show). Only processes alike in the /proc dumps taken before and after the tool's runs are
judged: a process that starts or ends between them (a udev worker, a cron job) is not, save that
the tool may not show one that cannot have been alive while it ran.
"""
import collections
import json
import os
import re
import sys

OUT = sys.argv[1]
SCHEMA = sys.argv[2] if len(sys.argv) > 2 else ""
BUDGET_MS = 500  # what a manager that does not answer may cost a run
# Under emulation a run takes tens of times what it takes on a machine: the bound on a degraded
# run is the slowest plain run, plus the budget, plus this.
SLACK_MS = 1500
UNASKED = re.compile(r"^Could not ask (\d+) service units? for (?:its|their) files?: (.+)$")

faults = []
notes = []


def fault(text):
    faults.append(text)


def path(name):
    return os.path.join(OUT, name)


def read(name):
    with open(path(name), encoding="utf-8", errors="replace") as f:
        return f.read()


def exists(name):
    return os.path.exists(path(name))


# ---- Ground truth ---------------------------------------------------------------------------

def procdump(name):
    procs = {}
    for line in read(name).splitlines():
        f = line.split("\t")
        if len(f) >= 8:
            procs[int(f[0])] = dict(ppid=int(f[1]), start=f[2], state=f[3],
                                    euid=int(f[4]) if f[4] else None, cgroups=f[5], exe=f[6],
                                    cmd=f[7])
    return procs


before, after = procdump("proc-before.tsv"), procdump("proc-after.tsv")
# The pid of the process that took the first dump. The kernel hands pids out in increasing order
# (until they wrap, which no guest's run comes near): a process with a lower pid had started
# before that dump, and one of them that a later run of the tool shows was alive throughout it,
# and is in it.
first_dumper = int(read("proc-before.tsv.pid").split()[0]) if exists("proc-before.tsv.pid") else 0
stable = {p for p, b in before.items() if p in after and
          all(b[k] == after[p][k] for k in ("start", "ppid", "cgroups", "exe"))}


def who(pid):
    """A process as a fault names it: pid, executable, command line."""
    p = before.get(pid) or after.get(pid)
    return f"pid {pid} ({p['exe'] or '?'}: {p['cmd'][:60]})" if p else f"pid {pid}"


def shown_units(name):
    units, cur = {}, {}
    for line in read(name).splitlines() + [""]:
        if not line.strip():
            if "Id" in cur:
                units[cur["Id"]] = cur
            cur = {}
            continue
        k, _, v = line.partition("=")
        cur[k] = v
    return units


managers = {None: shown_units("show-system.txt")}
for f in os.listdir(OUT):
    m = re.fullmatch(r"show-user-(\d+)\.txt", f)
    if m:
        managers[int(m.group(1))] = shown_units(f)

ps = {}
for line in read("ps.txt").splitlines()[1:]:
    f = line.split(None, 5)
    if len(f) >= 5 and f[0].isdigit():
        ps[int(f[0])] = dict(unit=f[2], uunit=f[3])

names = {}
for line in read("passwd.txt").splitlines():
    f = line.split(":")
    if len(f) > 2:
        names.setdefault(int(f[2]), f[0])


def unit_of(pid):
    """(manager uid or None, unit name), or None for a process in no unit."""
    p = ps.get(pid)
    if not p or p["unit"] == "-":
        return None
    m = re.fullmatch(r"user@(\d+)\.service", p["unit"])
    if m and p["uunit"] not in ("-", "init.scope"):
        return (int(m.group(1)), p["uunit"])
    return (None, p["unit"])


def file_of(unit):
    """The unit's file as its manager names it, "" for none or a transient unit."""
    u = managers.get(unit[0], {}).get(unit[1], {})
    if u.get("Transient") == "yes":
        return ""
    return u.get("FragmentPath", "")


def unit_text(unit):
    return unit[1] + (f" (user {unit[0]})" if unit[0] is not None else "")


# ---- The tool's tree ------------------------------------------------------------------------

def load_json(name):
    try:
        return json.loads(read(name))
    except (ValueError, FileNotFoundError) as e:
        fault(f"{name}: no JSON document ({e})")
        return None


def walk(tree):
    """{pid: place} (("pid", parent), ("unit", uid, name), or None for the root), the records,
    and the unit nodes {(uid, name): node}."""
    places, records, nodes = {}, {}, {}
    counts = collections.Counter()

    def visit(node, parent):
        if "systemd_unit" in node:
            key = (node.get("manager_uid"), node["systemd_unit"])
            counts[key] += 1
            nodes[key] = node
            if parent != ("pid", 1):
                fault(f"unit node {unit_text(key)} is not directly below pid 1")
            for c in node["children"]:
                visit(c, ("unit",) + key)
            return
        counts[node["pid"]] += 1
        places[node["pid"]] = parent
        records[node["pid"]] = node
        for c in node.get("children", []):
            visit(c, ("pid", node["pid"]))

    if tree is not None:
        visit(tree, None)
    for key, n in counts.items():
        if n > 1:
            fault(f"{who(key) if isinstance(key, int) else unit_text(key)} is shown {n} times")
    return places, records, nodes


tree = load_json("json.out")
places, records, nodes = walk(tree)
tool_pids = {p for p, r in records.items() if r["path"].endswith("/parentry")}


def expected_place(pid):
    if pid == 1:
        return None
    ppid = before[pid]["ppid"]
    unit = unit_of(pid)
    if unit and file_of(unit) and unit_of(ppid) != unit:
        return ("unit",) + unit
    return ("pid", ppid)


def place_text(place):
    if place is None:
        return "the root"
    if place[0] == "pid":
        return f"under {place[1]}"
    return "node " + unit_text(place[1:])


# ---- Placement and labels -------------------------------------------------------------------

rows = []
counts = collections.Counter()
for pid in sorted(stable | set(records)):
    if pid in tool_pids:
        continue
    if pid not in stable:
        # In neither dump: it may have started after the first and ended before the second,
        # unless it started before the first.
        if pid in records and pid not in before and pid not in after and pid < first_dumper:
            counts["phantom"] += 1
            fault(f"phantom: pid {pid} ({records[pid]['path']}) is in no dump of /proc, and "
                  f"started before the first (its pid is below the dump's own, {first_dumper})")
        continue
    # Only what descends from pid 1 is drawn: kernel threads hang below pid 2, whose parent is 0.
    p, seen = pid, set()
    while p not in (0, 1) and p in before and p not in seen:
        seen.add(p)
        p = before[p]["ppid"]
    if p != 1 and pid != 1:
        if pid in records:
            counts["phantom"] += 1
            fault(f"phantom: {who(pid)} is shown, though it does not descend from pid 1")
        continue
    want = expected_place(pid)
    unit = unit_of(pid)
    if pid not in records:
        counts["missing"] += 1
        fault(f"missing: {who(pid)}, expected {place_text(want)}")
        rows.append((pid, before[pid]["exe"], unit, "-", want, "MISSING"))
        continue
    got = places[pid]
    verdict = "ok"
    if got != want:
        counts["misplaced"] += 1
        verdict = "MISPLACED"
        why = ""
        if unit and unit[1].startswith("user@"):
            why = " (a user's manager belongs under its unit user@UID.service)"
        elif unit and managers.get(unit[0], {}).get(unit[1], {}).get("Transient") == "yes":
            why = f" ({unit_text(unit)} is transient: no node whatever its file)"
        fault(f"misplaced: {who(pid)} of {unit_text(unit) if unit else 'no unit'} is shown "
              f"{place_text(got)}, expected {place_text(want)}{why}")
    rows.append((pid, records[pid]["path"], unit, got, want, verdict))

    r, t = records[pid], before[pid]
    source = "systemd_unit" if got and got[0] == "unit" else "parent_process"
    checks = [("parent_source", r["parent_source"], source), ("ppid", r["ppid"], t["ppid"]),
              ("parent", r["parent"], t["ppid"]), ("uid", r["uid"], t["euid"])]
    if t["euid"] in names:
        checks.append(("user", r["user"], names[t["euid"]]))
    if t["exe"]:
        checks.append(("path", r["path"], t["exe"]))
    for field, value, truth in checks:
        if value != truth:
            fault(f"label: {who(pid)} has {field} {value!r}, expected {truth!r}")

# Every unit node: the unit's own file, its kind, and members it should have.
for key, node in nodes.items():
    frag = file_of(key)
    if not frag:
        fault(f"phantom: node {unit_text(key)} for a unit without a file or transient "
              f"(FragmentPath {managers.get(key[0], {}).get(key[1], {}).get('FragmentPath')!r})")
    elif node["unit_file"] != frag:
        fault(f"label: node {unit_text(key)} has file {node['unit_file']!r}, its manager says {frag!r}")
    if node.get("user_unit") is not (key[0] is not None):
        fault(f"label: node {unit_text(key)} has user_unit {node.get('user_unit')!r}")
    if not node["children"]:
        fault(f"node {unit_text(key)} has no process")
system_nodes = {k for k in nodes if k[0] is None}
user_nodes = {k for k in nodes if k[0] is not None}

# ---- Sockets --------------------------------------------------------------------------------

STATES = {"LISTEN": "LISTENING", "ESTAB": "ESTABLISHED", "SYN-SENT": "SYN_SENT",
          "SYN-RECV": "SYN_RECEIVED", "FIN-WAIT-1": "FIN_WAIT_1", "FIN-WAIT-2": "FIN_WAIT_2",
          "CLOSE-WAIT": "CLOSE_WAIT", "LAST-ACK": "LAST_ACK", "CLOSING": "CLOSING",
          "TIME-WAIT": "TIME_WAIT"}


def endpoint(text):
    host, _, port = text.rpartition(":")
    host = host.strip("[]")
    host = {"*": "0.0.0.0", "0.0.0.0": "0.0.0.0"}.get(host, host).split("%")[0]
    return host, int(port) if port.isdigit() else 0


truth_sockets = collections.defaultdict(collections.Counter)
for line in read("ss.txt").splitlines()[1:]:
    f = line.split()
    if len(f) < 6 or f[0] not in ("tcp", "udp"):
        continue
    (lh, lp), (rh, rp) = endpoint(f[4]), endpoint(f[5])
    if f[0] == "udp":
        key = ("UDP", lp)
    elif f[1] == "LISTEN":
        key = ("TCP", lh, lp, "LISTENING")
    else:
        key = ("TCP", lh, lp, rh, rp, STATES.get(f[1], f[1]))
    for pid in re.findall(r"pid=(\d+),fd=\d+", line):
        truth_sockets[int(pid)][key] += 1


def socket_key(s):
    if s["protocol"] == "UDP":
        return ("UDP", s["local_port"])
    if s["state"] == "LISTENING":
        return ("TCP", s["local_address"], s["local_port"], "LISTENING")
    return ("TCP", s["local_address"], s["local_port"], s["remote_address"], s["remote_port"],
            s["state"])


for pid in sorted(stable & set(records)):
    got = collections.Counter(socket_key(s) for s in records[pid].get("sockets", []))
    if got != truth_sockets.get(pid, collections.Counter()):
        fault(f"sockets: {who(pid)} has {sorted(got.items())}, ss shows "
              f"{sorted(truth_sockets.get(pid, {}).items())}")

# ---- The text trees against the JSON one ----------------------------------------------------

def text_parents(name):
    """{pid: parent} of a text tree: a pid, or ("unit", the node's text)."""
    parents, stack = {}, []
    for line in read(name).splitlines():
        m = re.match(r"^((?:[┃ ] |[|` ] )*)((?:[┣┗]╸|[|`]-)?)(.*)$", line)
        depth = len(m.group(1)) // 2 + (1 if m.group(2) else 0)
        body = m.group(3)
        del stack[depth:]
        if body.startswith(("TCP - ", "UDP - ")):
            continue
        pm = re.match(r"^(.*?)    (\d+)(?:    .*)?$", body)
        if pm:
            parents[int(pm.group(2))] = stack[-1] if stack else None
            stack.append(int(pm.group(2)))
        else:
            stack.append(("unit", body))
    return parents


def node_text(key):
    node = nodes[key]
    return (f"(user {key[0]}) " if key[0] is not None else "") + node["unit_file"]


for name in ("tree.out", "sources.out"):
    parents = text_parents(name)
    for pid in sorted(stable & set(records)):
        place = places[pid]
        if place is None:
            continue
        want = place[1] if place[0] == "pid" else ("unit", node_text(place[1:]))
        if parents.get(pid, "absent") != want:
            fault(f"{name}: {who(pid)} is under {parents.get(pid, 'nothing')}, the JSON tree "
                  f"has it under {want}")

for line in read("sources.out").splitlines():
    m = re.search(r"    (\d+)    Aquired parent from -> (\w+)$", line)
    if m and int(m.group(1)) in stable & set(records) and \
            records[int(m.group(1))]["parent_source"] != m.group(2):
        fault(f"sources.out: {who(int(m.group(1)))} is labelled {m.group(2)}")

standard = load_json("json-standard.out")


def standard_walk(node, parent):
    if "systemd_unit" in node:
        fault("the standard tree has a unit node")
        return
    if node.get("sockets"):
        fault(f"the standard tree shows sockets of {who(node['pid'])}")
    pid = node["pid"]
    if pid in stable and parent is not None and before[pid]["ppid"] != parent:
        fault(f"standard tree: {who(pid)} is under {parent}, its BSD parent is {before[pid]['ppid']}")
    for c in node["children"]:
        standard_walk(c, pid)


if standard:
    standard_walk(standard, None)

timeline = load_json("json-timeline.out") or []
listed = [e["pid"] for e in timeline]
if len(listed) != len(set(listed)):
    fault("the timeline lists a pid twice")
for pid in sorted(p for p in stable if p not in listed):
    fault(f"the timeline misses {who(pid)}")

# --pid of sshd: pid 1, ssh.service's node, sshd, then its subtree.
lineage = load_json("pid-sshd-json.out")
sshd = [p for p in stable if before[p]["exe"] == "/usr/sbin/sshd" and before[p]["ppid"] == 1]
if lineage and sshd:
    top = lineage["children"]
    if len(top) != 1 or top[0].get("systemd_unit") != "ssh.service" or \
            [c.get("pid") for c in top[0]["children"]] != [sshd[0]]:
        fault(f"--pid {sshd[0]}: expected pid 1, the node of ssh.service, sshd {who(sshd[0])}")

for f in sorted(os.listdir(OUT)):
    if f.endswith(".out") and "json" not in f:
        data = open(path(f), "rb").read()
        bad = sorted({b for b in data if (b < 0x20 and b != 0x0a) or b == 0x7f})
        if bad or "\u202e".encode() in data:
            fault(f"{f}: raw control or bidi characters {[hex(b) for b in bad]}")

for name in ("tree", "sources", "json", "standard", "json-standard", "json-timeline",
             "ascii-all", "pid-sshd-json"):
    meta = read(name + ".meta")
    status = 1 if name in ("standard", "json-standard", "json-timeline") else 0
    if not meta.startswith(f"status={status} ") or read(name + ".err"):
        fault(f"{name}: {meta.strip()}, standard error {read(name + '.err')!r}")

# ---- The degraded cases ---------------------------------------------------------------------

def times(name):
    if not exists(name):
        return []
    return sorted(int(x) / 1000 for x in read(name).split())


slowest = max(times("t-default.times") or [0])


def degraded(name, *, line, keep, lose=(), fast=True):
    """Checks run NAME: status 0; the unasked line present (line=True), absent (False) or either
    (None); the unit nodes `keep` still there, none of `lose`."""
    if not exists(name + ".meta"):
        return None
    meta = read(name + ".meta")
    if not meta.startswith("status=0 "):
        fault(f"{name}: {meta.strip()}")
    err = read(name + ".err").splitlines()
    said = [l for l in err if UNASKED.match(l)]
    if len(err) != len(said) or len(said) > 1:
        fault(f"{name}: standard error is {err!r}")
    if line is True and not said:
        fault(f"{name}: no line on standard error says which units could not be asked")
    if line is False and said:
        fault(f"{name}: {said[0]!r}, though every unit should have been asked")
    ms = int(re.search(r"ms=(\d+)", meta).group(1))
    if fast and ms > slowest + BUDGET_MS + SLACK_MS:
        fault(f"{name}: took {ms} ms, the slowest plain run {slowest:.0f} ms")
    _, _, got = walk(load_json(name + ".out"))
    # Only the units that still had processes when the run ended (the bus stopped ends dbus's).
    if exists(name + ".ps"):
        alive = set()
        for line in read(name + ".ps").splitlines():
            f = line.split()
            if len(f) == 3:
                m = re.fullmatch(r"user@(\d+)\.service", f[1])
                alive.add((int(m.group(1)), f[2]) if m and f[2] not in ("-", "init.scope")
                          else (None, f[1]))
        keep = keep & alive
    if keep - set(got):
        fault(f"{name}: {len(keep - set(got))} unit nodes are missing: "
              + ", ".join(sorted(unit_text(k) for k in keep - set(got))))
    if set(got) & set(lose):
        fault(f"{name}: these unit nodes are shown: "
              + ", ".join(sorted(unit_text(k) for k in set(got) & set(lose))))
    return said[0] if said else ""


alice = {k for k in user_nodes if k[0] == 1000}
degraded("bus-frozen", line=False, keep=system_nodes | user_nodes)
degraded("bus-stopped", line=False, keep=system_nodes | user_nodes)
said = degraded("user-frozen", line=True, keep=system_nodes | (user_nodes - alice), lose=alice)
if said and "user 1000" not in said:
    fault(f"user-frozen: {said!r} does not name user 1000's manager")
said = degraded("socket-swap", line=True, keep=system_nodes | (user_nodes - alice),
                lose={k for k in nodes if k[0] == 1000} | {(1000, "ssh.service")})
if exists("socket-swap.out"):
    _, _, swapped = walk(load_json("socket-swap.out"))
    for key, node in swapped.items():
        if key[0] == 1000:
            fault(f"socket-swap: node {unit_text(key)} ({node['unit_file']}) was asked of a "
                  f"socket that is not user 1000's manager's")
reload_lines = [degraded(f"reloading-{i}", line=None, keep=set(), fast=True)
                for i in range(1, 13) if exists(f"reloading-{i}.meta")]
if exists("reloading-1.meta") and not any(reload_lines):
    fault("reloading: no run said that units could not be asked")
for i, said in enumerate(reload_lines, 1):
    if said == "":
        _, _, got = walk(load_json(f"reloading-{i}.out"))
        if system_nodes - set(got):
            fault(f"reloading-{i}: nothing was said, and {len(system_nodes - set(got))} unit "
                  "nodes are missing: " + ", ".join(sorted(unit_text(k) for k in system_nodes - set(got))))
if exists("moving.pid"):
    mover = int(read("moving.pid").split()[0])
    homes = {(None, "vm-sleeper@one.service"), (None, "vm-sleeper@two.service")}
    lost = []
    for i in range(1, 21):
        if not exists(f"moving-{i}.out"):
            continue
        got_places, _, _ = walk(load_json(f"moving-{i}.out"))
        place = got_places.get(mover)
        if place is None or place[0] != "unit" or place[1:] not in homes:
            lost.append(f"run {i}: {place_text(place) if place else 'not shown'}")
    if lost:
        fault(f"moving: pid {mover} (sh, moving between vm-sleeper@one and @two) lost its unit "
              f"in {len(lost)} of 20 runs: " + "; ".join(lost[:5]))
# 200 more units: asked all at once, all answered, in one run at least (an emulated manager
# on a loaded host may take longer than the budget; then the run must say so).
many = [i for i in (1, 2, 3) if exists(f"many-{i}.meta")]
complete = 0
for i in many:
    said = degraded(f"many-{i}", line=None, keep=set(), fast=False)
    _, _, got = walk(load_json(f"many-{i}.out"))
    absent = [f"vm-sleeper@m{n}.service" for n in range(1, 201)
              if (None, f"vm-sleeper@m{n}.service") not in got]
    if not absent and not said:
        complete += 1
    elif not said:
        fault(f"many-{i}: {len(absent)} of the 200 instances have no node ({absent[:3]}...), "
              "and nothing was said")
if many and not complete:
    fault(f"many: no run of {len(many)} had a node for each of the 200 instances")
if exists("no-systemd.meta"):
    _, _, got = walk(load_json("no-systemd.out"))
    if got or read("no-systemd.err") or read("no-systemd.meta").strip() != "status=0":
        fault(f"no-systemd: {len(got)} unit nodes, {read('no-systemd.meta').strip()}, "
              f"standard error {read('no-systemd.err')!r}")
    trace = read("no-systemd.strace") if exists("no-systemd.strace") else ""
    if "/proc" not in trace:
        fault("no-systemd: the trace is empty")
    for word in ("libsystemd", "/run/systemd/private", "system_bus_socket", "cgroup"):
        if word in trace:
            fault(f"no-systemd: the tool touched {word}")

# JSON against the schema.
if SCHEMA:
    try:
        import jsonschema
        schema = json.load(open(SCHEMA))
        for f in sorted(os.listdir(OUT)):
            if f.endswith(".out") and os.path.getsize(path(f)) and read(f).startswith(("{", "[")):
                try:
                    jsonschema.validate(json.loads(read(f)), schema)
                except (jsonschema.ValidationError, ValueError) as e:
                    fault(f"{f} does not match the schema: {str(e)[:200]}")
    except ImportError:
        fault("python3-jsonschema is missing: the JSON cannot be checked")

# ---- Report ---------------------------------------------------------------------------------

host = dict(l.split("=", 1) for l in read("host.txt").splitlines() if "=" in l)
print(f"layout {host.get('layout')}, {host.get('accel')}: boot {host.get('boot_ms')} ms, "
      f"whole run {host.get('total_ms')} ms")
print(f"{'pid':>6}  {'process':<36} {'unit':<36} {'shown':<36} verdict")
for pid, exe, unit, got, want, verdict in rows:
    print(f"{pid:>6}  {exe[:36]:<36} {(unit_text(unit) if unit else '-')[:36]:<36} "
          f"{place_text(got)[:36]:<36} {verdict}"
          + ("" if verdict == "ok" else f" (expected {place_text(want)})"))
print(f"\nprocesses judged: {len(rows)}; misplaced {counts['misplaced']}, missing "
      f"{counts['missing']}, phantom {counts['phantom']}; unit nodes {len(system_nodes)} of the "
      f"system, {len(user_nodes)} of users")
print("guest timings, ms (median, min-max):")
for f in sorted(os.listdir(OUT)):
    if f.endswith(".times") and times(f):
        v = times(f)
        print(f"  {f[2:-6]:<14} {v[len(v) // 2]:8.1f} ({v[0]:.1f}-{v[-1]:.1f}) n={len(v)}")
print(f"faults: {len(faults)}")
for text in faults:
    print("  " + text)
sys.exit(1 if faults else 0)
