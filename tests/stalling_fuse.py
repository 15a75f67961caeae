#!/usr/bin/env python3
"""stalling_fuse.py MOUNTPOINT SECONDS: mounts a FUSE file system there (for anyone: allow_other)
that answers the kernel's INIT and then reads every request and answers none: whoever looks a
name up in it waits, and once the request is read, not even SIGKILL ends the wait. Prints
"ready" once mounted, and serves until it is killed, or for SECONDS at most: then the waits
end (a test that would wait for good fails instead)."""
import ctypes
import os
import signal
import struct
import sys

FUSE_INIT = 26


def main():
    mountpoint = sys.argv[1]
    signal.alarm(int(sys.argv[2]))
    fd = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    options = f"fd={fd},rootmode=40000,user_id=0,group_id=0,allow_other".encode()
    if libc.mount(b"stalling", mountpoint.encode(), b"fuse", 0x2 | 0x4, options) != 0:
        errno = ctypes.get_errno()
        print("mount:", os.strerror(errno), file=sys.stderr)
        sys.exit(2)
    print("ready", flush=True)
    while True:
        request = os.read(fd, 1 << 20)
        length, opcode, unique = struct.unpack_from("<IIQ", request)
        if opcode != FUSE_INIT:
            continue  # read, and never answered
        major, minor = struct.unpack_from("<II", request, 40)
        # fuse_init_out: major, minor, max_readahead, flags, max_background,
        # congestion_threshold, max_write, time_gran, then unused words (64 bytes in all).
        body = struct.pack("<IIIIHHII", 7, min(minor, 31), 0, 0, 0, 0, 4096, 1).ljust(64, b"\0")
        os.write(fd, struct.pack("<IiQ", 16 + len(body), 0, unique) + body)


if __name__ == "__main__":
    main()
