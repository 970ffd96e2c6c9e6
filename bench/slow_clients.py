#!/usr/bin/env python3
"""Holds many HTTP/1.1 connections open against a running server and reports, from the server's
side, when it lets them go and what memory it held meanwhile.

  slow_clients.py slow|idle --pid PID --port PORT --path PATH [--conns N] [--header 'k: v' ...]

slow: each connection asks for PATH, reads the first 16 KiB of the answer and then nothing more
(a small receive buffer, so the rest stays with the server). idle: each asks for PATH, reads the
whole answer and then sends nothing. trickle: each asks for PATH ten times at once (pipelined) and
reads 32 bytes every 5 s. body: each sends the header of a POST to PATH that declares a body of
100,000 bytes, then 3 bytes of it every 10 s. The server's open connections are counted with ss (local port
PORT, established), its anonymous memory (resident or swapped) read from /proc/PID/status, twice a second, until every
connection of the run is gone (or --limit seconds), then for --after seconds more.
"""
import argparse
import socket
import subprocess
import sys
import time


def rss_mib(pid):
    """The process's anonymous memory, resident or swapped out: what its allocator holds. (On a
    machine short of memory the kernel swaps some of it out, and the resident size alone falls.)"""
    kib = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("RssAnon:", "VmSwap:")):
                kib += int(line.split()[1])
    return kib / 1024


def server_conns(port):
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def read_answer(s):
    """Reads one whole answer with a Content-Length."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the answer")
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed inside the answer")
        body += chunk
    return head.split(b"\r\n")[0].decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["slow", "idle", "trickle", "body"])
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", required=True)
    ap.add_argument("--conns", type=int, default=500)
    ap.add_argument("--header", action="append", default=[])
    ap.add_argument("--limit", type=float, default=300)
    ap.add_argument("--after", type=float, default=10)
    a = ap.parse_args()

    headers = "".join(h + "\r\n" for h in a.header)
    req = f"GET {a.path} HTTP/1.1\r\nHost: bench\r\n{headers}\r\n"
    if a.mode == "trickle":
        req *= 10
    elif a.mode == "body":
        req = f"POST {a.path} HTTP/1.1\r\nHost: bench\r\n{headers}Content-Length: 100000\r\n\r\n"
    base_conns = server_conns(a.port)
    rss_before = rss_mib(a.pid)
    socks = []
    statuses = {}
    t0 = time.monotonic()
    for _ in range(a.conns):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if a.mode in ("slow", "trickle"):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        s.connect(("127.0.0.1", a.port))
        s.sendall(req.encode())
        if a.mode == "idle":
            st = read_answer(s)
            statuses[st] = statuses.get(st, 0) + 1
        socks.append(s)
    if a.mode == "slow":
        for s in socks:
            got = b""
            while len(got) < 16384:
                chunk = s.recv(16384 - len(got))
                if not chunk:
                    break
                got += chunk
            st = got.split(b"\r\n", 1)[0].decode(errors="replace")
            statuses[st] = statuses.get(st, 0) + 1
    for s in socks:
        s.setblocking(False)
    opened = time.monotonic()
    print(f"{a.mode}: {a.conns} connections open in {opened - t0:.1f}s; answers {statuses}", flush=True)

    peak = rss_before
    first_closed = None
    all_closed = None
    every = {"trickle": 5, "body": 10}.get(a.mode)
    last_tick = opened
    while time.monotonic() - opened < a.limit:
        if every is not None and time.monotonic() - last_tick >= every:
            last_tick = time.monotonic()
            for s in socks:
                try:
                    if a.mode == "trickle":
                        s.recv(32)
                    else:
                        s.send(b"abc")
                except OSError:
                    pass
        n = server_conns(a.port) - base_conns
        peak = max(peak, rss_mib(a.pid))
        now = time.monotonic() - opened
        if first_closed is None and n < a.conns:
            first_closed = now
        if n <= 0:
            all_closed = now
            break
        time.sleep(0.5)
    rss_closed = rss_mib(a.pid)
    time.sleep(a.after)
    rss_after = rss_mib(a.pid)
    for s in socks:
        s.close()
    closed = "not all closed" if all_closed is None else f"all closed at {all_closed:.1f}s"
    first = "-" if first_closed is None else f"{first_closed:.1f}s"
    print(f"{a.mode}: first closed at {first}, {closed} after the last was opened; "
          f"memory before {rss_before:.0f} MiB, peak {peak:.0f} MiB, at the close {rss_closed:.0f} MiB, "
          f"{a.after:.0f}s after {rss_after:.0f} MiB", flush=True)
    return 0 if all_closed is not None else 1


if __name__ == "__main__":
    sys.exit(main())
