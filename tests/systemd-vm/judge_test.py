#!/usr/bin/env python3
"""judge_test.py: judge.py over a small guest's output of our own. A process that starts and ends
between the dumps of /proc (a udev worker) fails no run, whatever its start time or label; one
shown though it ran before the first dump and is in neither is a phantom."""
import json
import os
import subprocess
import sys
import tempfile

JUDGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "judge.py")
BOOT = 1799031755  # the guest's boot, as start times count
DUMPED = BOOT + 30  # when the first dump was taken
DUMPER = 50  # the pid of the process that took it


def process(pid, ppid, path, start, source="parent_process", children=()):
    return {"pid": pid, "ppid": ppid, "parent": ppid, "path": path, "start_time": start,
            "parent_source": source, "uid": 0, "user": "root", "sockets": [],
            "children": list(children)}


def dump_line(pid, ppid, ticks, exe):
    return "\t".join([str(pid), str(ppid), str(ticks), "S", "0", "0::/", exe, exe]) + "\n"


def guest(shown):
    """The files of one guest's run: pid 1 and a shell (40) live through it; the tool also shows
    the processes `shown` (pid, path, start), children of pid 1 that are in no dump."""
    stable = [(1, 0, 1, "/usr/lib/systemd/systemd"), (40, 1, 900, "/usr/bin/bash")]
    dump = "".join(dump_line(*p) for p in stable)
    others = [process(pid, 1, path, start) for pid, path, start in shown]
    tree = process(1, 0, "/usr/lib/systemd/systemd", BOOT,
                   children=[process(40, 1, "/usr/bin/bash", BOOT + 9)] + others)
    text = "/usr/lib/systemd/systemd    1\n" + "".join(
        f"{'┗╸' if i == len(others) else '┣╸'}{path}    {pid}\n"
        for i, (pid, path) in enumerate([(40, "/usr/bin/bash")] + [(p, a) for p, a, _ in shown]))
    # The sources run saw each short-lived process in a unit: a later run, another moment.
    sources = "".join(line + ("    Aquired parent from -> systemd_unit"
                              if line.split()[-1] not in ("1", "40")
                              else "    Aquired parent from -> parent_process") + "\n"
                      for line in text.splitlines())
    files = {
        "proc-before.tsv": dump + dump_line(DUMPER, 40, 3000, "/usr/bin/perl"),
        "proc-before.tsv.pid": f"{DUMPER}\n",
        # What judged a process by its start time, in whole seconds, against it.
        "proc-before.time": f"{DUMPED}\n",
        "proc-after.tsv": dump,
        "show-system.txt": "",
        "ps.txt": "PID PPID UNIT UUNIT USER CMD\n1 0 init.scope - root /sbin/init\n"
                  "40 1 - - root bash\n",
        "passwd.txt": "root:x:0:0:root:/root:/bin/bash\n",
        "ss.txt": "Netid State Recv-Q Send-Q Local Peer\n",
        "host.txt": "layout=unified\naccel=tcg\nboot_ms=1\ntotal_ms=2\n",
        "tree.out": text,
        "sources.out": sources,
        "ascii-all.out": text,
        "json.out": json.dumps(tree),
        "json-standard.out": json.dumps(tree),
        "json-timeline.out": json.dumps([{"pid": p} for p in [1, 40] + [s[0] for s in shown]]),
        "pid-sshd-json.out": json.dumps(tree),
    }
    for name in ("tree", "sources", "json", "standard", "json-standard", "json-timeline",
                 "ascii-all", "pid-sshd-json"):
        status = 1 if name in ("standard", "json-standard", "json-timeline") else 0
        files[name + ".meta"] = f"status={status} ms=10 args=\n"
        files[name + ".err"] = ""
    files["standard.out"] = text
    return files


def judge(files):
    with tempfile.TemporaryDirectory() as out:
        for name, content in files.items():
            with open(os.path.join(out, name), "w", encoding="utf-8") as f:
                f.write(content)
        run = subprocess.run([sys.executable, JUDGE, out], capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr


failures = []
cases = [
    # A worker that started in the second before the first dump (as whole seconds count it)
    # but after the dump's own process, and ended before the second.
    ("a short-lived worker", [(60, "/usr/bin/udevadm", DUMPED - 1)], 0, None),
    ("a phantom", [(30, "/usr/bin/udevadm", DUMPED - 1)], 1,
     "phantom: pid 30 (/usr/bin/udevadm) is in no dump of /proc, and started before the first "
     f"(its pid is below the dump's own, {DUMPER})"),
]
for what, shown, status, fault in cases:
    got, report = judge(guest(shown))
    if got != status or (fault and fault not in report) or (not fault and "faults: 0" not in report):
        failures.append(f"{what}: status {got}, expected {status}:\n{report}")
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
