#!/usr/bin/env python3
"""Hostile HTTP clients for bench/http-api-bench, on loopback only.

hold PORT COUNT SECONDS: keeps COUNT connections open to 127.0.0.1:PORT for
SECONDS, half of them silent and half stopped in the middle of a request
header; whenever the server closes one (its read deadline) it is opened
again. Prints how many were open at the end and how many were reopened.

probe PORT N: N sequential GET /health requests, each on a new connection;
prints "p50_ms p99_ms max_ms failures".
"""
import selectors
import socket
import sys
import time


def dial(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.connect(("127.0.0.1", port))
    return s


def hold(port, count, seconds):
    sel = selectors.DefaultSelector()
    opened = reopened = 0

    def open_one(i):
        nonlocal opened
        s = dial(port)
        if i % 2:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ")
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
        opened += 1

    for i in range(count):
        open_one(i)
    print(f"hold: {count} connections open", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                try:
                    open_one(key.data)
                    reopened += 1
                except OSError:
                    pass
    print(f"hold: {len(sel.get_map())} open at the end, {reopened} reopened after the server closed them", flush=True)


def probe(port, n):
    times, failures = [], 0
    req = b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    for _ in range(n):
        t0 = time.perf_counter()
        try:
            s = dial(port)
            s.sendall(req)
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            s.close()
            if not data.startswith(b"HTTP/1.1 200"):
                failures += 1
                continue
        except OSError:
            failures += 1
            continue
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    if not times:
        print(f"nan nan nan {failures}")
        return
    pick = lambda q: times[min(len(times) - 1, int(len(times) * q))]
    print(f"{pick(0.5):.3f} {pick(0.99):.3f} {times[-1]:.3f} {failures}")


if __name__ == "__main__":
    if sys.argv[1] == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    else:
        probe(int(sys.argv[2]), int(sys.argv[3]))
