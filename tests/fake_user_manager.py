#!/usr/bin/env python3
"""fake_user_manager.py SOCKET MODE: a user's service manager that misbehaves, for the end-to-end
tests. Listens on SOCKET as the user it runs as, takes the D-Bus authentication of each
connection, answers no question, and then, by MODE:

  linger  passes a TCP socket set to linger (10 s) with data that cannot be sent, as the only
          descriptor of it: whoever closes it last waits;
  flood   sends method calls without end;
  huge    sends one signal of 100 MiB.

It prints "ready" on standard output once it listens, and runs until it is killed.
"""
import os
import socket
import struct
import sys
import threading


def pad(data, to):
    return data + b"\0" * (-len(data) % to)


def field(code, signature, value):
    """One header field: (byte code, variant) with a string or a uint32."""
    out = struct.pack("<B", code) + bytes([len(signature)]) + signature.encode() + b"\0"
    if signature in ("s", "o"):
        out = pad(out, 4) + struct.pack("<I", len(value)) + value.encode() + b"\0"
    else:
        out = pad(out, 4) + struct.pack("<I", value)
    return out


def message(kind, serial, fields):
    """A little-endian D-Bus message of `kind` (1 method call, 4 signal) with no body."""
    array = b""
    for f in fields:
        array = pad(array, 8) + f
    head = struct.pack("<cBBBIII", b"l", kind, 0, 1, 0, serial, len(array))
    return pad(head + array, 8)


def lingering_socket():
    """A TCP socket whose unsent data a listener that never reads leaves behind."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    client = socket.create_connection(listener.getsockname())
    held, _ = listener.accept()
    client.setblocking(False)
    chunk = b"x" * 65536
    try:
        while True:
            client.send(chunk)
    except BlockingIOError:
        pass
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 10))
    return client, held, listener


def serve(conn, mode, keep):
    def until(marker, data):
        while marker not in data:
            got = conn.recv(4096)
            if not got:
                raise EOFError
            data += got
        return data

    try:
        data = until(b"\r\n", b"")  # AUTH EXTERNAL, with or without the uid
        # Without it, the uid comes (empty) in a DATA line: asked for, and taken as given.
        challenge = b"" if data.split(b"\r\n", 1)[0].count(b" ") >= 2 else b"DATA\r\n"
        conn.sendall(challenge + b"OK " + b"0123456789abcdef0123456789abcdef" + b"\r\n")
        data = until(b"BEGIN\r\n", data)
    except EOFError:
        return
    if mode == "linger":
        passed, held, listener = lingering_socket()
        keep.extend([held, listener])
        signal = message(4, 1, [field(1, "o", "/org/example"), field(2, "s", "org.example"),
                                field(3, "s", "Passed"), field(9, "u", 1)])
        try:
            socket.send_fds(conn, [signal], [passed.fileno()])
            print("passed", flush=True)
        except OSError as e:  # the tool's socket takes no descriptor
            print("refused", e.errno, flush=True)
        passed.close()  # the tool holds the only reference now, if it took it
    elif mode == "huge":
        if not data.split(b"BEGIN\r\n", 1)[1]:
            conn.recv(4096)
        body = 100 << 20
        head = bytearray(message(4, 1, [field(1, "o", "/org/example"), field(2, "s", "org.example"),
                                        field(3, "s", "Huge")]))
        head[4:8] = struct.pack("<I", body)
        try:
            conn.sendall(bytes(head))
            chunk = b"\0" * (1 << 20)
            for _ in range(body >> 20):
                conn.sendall(chunk)
        except OSError:
            pass
    else:
        # Once the first question has come: the connection runs.
        if not data.split(b"BEGIN\r\n", 1)[1]:
            conn.recv(4096)
        serial = 1
        call = [field(1, "o", "/org/example"), field(3, "s", "Flood")]
        try:
            while True:
                serial += 1
                conn.sendall(message(1, serial, call))
        except OSError:
            pass
    keep.append(conn)


def main():
    path, mode = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    print("ready", flush=True)
    keep = []
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, mode, keep), daemon=True).start()


if __name__ == "__main__":
    main()
