#!/usr/bin/env python3
"""Checks that the rooms of src/ include one another only downwards, as docs/ARCHITECTURE.md
draws them: the core never reaches a backend, a backend never reaches the core, and of the
Linux backend's rooms procfs/ is below sockets/ and systemd/, which stand side by side below
the adapter. Tests, fuzz targets and benchmarks beside the code, and src/testing/, may include
what they test. Prints every include that points elsewhere, and fails when there is one.

Usage: tests/check_layers.py [SOURCE_DIR]
"""
import os
import re
import sys

# What each room may include besides itself.
ALLOWED = {
    "text": set(),
    "platform": set(),  # the seam: platform.h, its records
    "tree": {"text"},
    "network": {"platform", "text"},
    "lookups": {"platform", "text"},
    "snapshot": {"lookups", "network", "tree", "platform", "text"},
    "app": {"snapshot", "lookups", "network", "tree", "platform", "text"},
    "platform/posix": {"platform", "text"},
    "platform/darwin": {"platform/posix", "platform", "text"},
    "platform/linux/procfs": {"platform/posix", "platform", "text"},
    "platform/linux/sockets": {"platform/linux/procfs", "platform/posix", "platform", "text"},
    "platform/linux/systemd": {"platform/linux/procfs", "platform/posix", "platform", "text"},
    "platform/linux": {
        "platform/linux/procfs",
        "platform/linux/sockets",
        "platform/linux/systemd",
        "platform/posix",
        "platform",
        "text",
    },
}

INCLUDE = re.compile(r'^#include "([^"]+)"')
BESIDE_THE_CODE = ("_test.cc", "_fuzz.cc", "_perftest.cc")


def room_of(path):
    """The room of a path below src/: its directory, but for the seam's own files."""
    directory = os.path.dirname(path)
    return directory if directory in ALLOWED else None


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(source, "src")
    wrong, files = [], 0
    for top, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".cc", ".h")) or name.endswith(BESIDE_THE_CODE):
                continue
            path = os.path.relpath(os.path.join(top, name), src)
            room = room_of(path)
            if path.startswith("testing/"):
                continue
            files += 1
            if room is None:
                wrong.append(f"{path}: in no room of the map")
                continue
            with open(os.path.join(top, name), encoding="utf-8") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = room_of(match.group(1))
                    if target != room and target not in ALLOWED[room]:
                        wrong.append(f"{path}:{number}: {room} includes {match.group(1)}")
    for line in wrong:
        print(line)
    if wrong:
        print(f"layers: {len(wrong)} includes point elsewhere than down")
        return 1
    print(f"layers: {files} files of src/, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
