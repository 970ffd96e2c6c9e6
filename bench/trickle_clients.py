#!/usr/bin/env python3
"""Clients that take what a running server sends them slowly, or trickle what they send, for
bench/client_budget.sh; each mode prints the lines of its table.

  trickle_clients.py readers PORT ONE MANY TOKEN SECONDS
  trickle_clients.py h2 SHAPE CONNS EVERY PORT PATH TOKEN SECONDS PID
  trickle_clients.py h1many CONNS PORT PATH TOKEN SECONDS PID

readers: HTTP/1.1 readers side by side, each a (pace, receive buffer, answers asked at once) row,
reading at its pace for SECONDS or until the server closes: whether the server kept it and what it
read. A row of one answer asks for ONE, a row of several for MANY. h2: CONNS h2c connections of one address, each with SHAPE "headers" (3 header blocks that
each decode to about a megabyte, one 4,000-byte table entry referenced 255 times, END_HEADERS
without END_STREAM, then one DATA byte per stream every EVERY seconds) or "onewindow" (an initial
window of one byte, 13 GETs of PATH, then one byte of window per stream every EVERY seconds), for
SECONDS: when the streams ended (reset, answered or their connection ended), the server's memory
(PID) before, at its peak and 30 s after the clients closed. h1many: CONNS HTTP/1.1 connections of
one address, each asking for PATH ten times at once and reading 32 bytes every 5 s, with the same
figures.
"""
import socket
import struct
import sys
import threading
import time

from h2_attack import PREFACE, frame, hpack_int, request_block
from slow_clients import rss_mib as anon_mib


class Memory:
    """The server's anonymous memory, sampled on a thread of its own."""

    def __init__(self, pid):
        self.pid = pid
        self.before = anon_mib(pid)
        self.peak = self.before
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, anon_mib(self.pid))
            time.sleep(0.1)

    def done(self):
        self.stop = True
        self.thread.join()
        return self.peak


def readers(port, one_path, many_path, token, seconds):
    # (pace in bytes a second, receive buffer or 0 for the kernel's, answers asked at once)
    rows = [(16384, 65536, 1), (4096, 2048, 8), (8192, 65536, 8), (16384, 0, 8), (150, 0, 1), (150, 2048, 8)]
    results = [None] * len(rows)

    def one(i, pace, rcvbuf, answers):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", port))
        path = one_path if answers == 1 else many_path
        req = f"GET {path} HTTP/1.1\r\nHost: bench\r\nauth: {token}\r\n\r\n".encode()
        s.sendall(req * answers)
        s.settimeout(0.05)
        start = time.monotonic()
        got = 0
        closed = None
        while time.monotonic() - start < seconds:
            # A reset leaves what the receive buffer holds readable: the connection's state tells.
            info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
            if info[0] != 1:  # TCP_ESTABLISHED
                closed = time.monotonic() - start
                break
            allowed = pace * (time.monotonic() - start) - got
            if allowed < 1:
                time.sleep(0.02)
                continue
            try:
                chunk = s.recv(int(min(allowed, 65536)) + 1)
            except socket.timeout:
                continue
            except OSError:
                closed = time.monotonic() - start
                break
            if not chunk:
                closed = time.monotonic() - start
                break
            got += len(chunk)
        s.close()
        results[i] = (closed, got)

    threads = [threading.Thread(target=one, args=(i, *r)) for i, r in enumerate(rows)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (pace, rcvbuf, answers), (closed, got) in zip(rows, results):
        buf = f"{rcvbuf // 1024} KiB" if rcvbuf else "kernel's"
        outcome = f"closed at {closed:.1f} s" if closed is not None else f"open after {seconds} s"
        print(f"| {pace} B/s | {buf} | {answers} | {outcome} | {got / 1e6:.2f} MB |", flush=True)


def h2(shape, conns, every, port, path, token, seconds, pid):
    mem = Memory(pid)
    streams = 3 if shape == "headers" else 13
    socks = []
    for _ in range(conns):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.connect(("127.0.0.1", port))
        if shape == "headers":
            out = PREFACE + frame(4, 0, 0)
            for i in range(streams):
                block = request_block("/healthCheck", "")
                if i == 0:
                    block += b"\x40\x06x-bomb" + hpack_int(7, 0, 4000) + b"v" * 4000
                block += b"\xbe" * (254 if i == 0 else 255)
                out += frame(1, 4, 2 * i + 1, block)
        else:
            out = PREFACE + frame(4, 0, 0, struct.pack(">HI", 4, 1))
            out += frame(8, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535))
            out += b"".join(frame(1, 5, 2 * i + 1, request_block(path, token)) for i in range(streams))
        s.sendall(out)
        s.setblocking(False)
        socks.append({"s": s, "buf": b"", "done": set(), "goaway": None, "closed": False})
    start = time.monotonic()
    ended_at = [None] * conns
    next_tick = start + every
    while time.monotonic() - start < seconds and any(t is None for t in ended_at):
        for k, c in enumerate(socks):
            if ended_at[k] is not None:
                continue
            try:
                while True:
                    chunk = c["s"].recv(65536)
                    if not chunk:
                        c["closed"] = True
                        break
                    c["buf"] += chunk
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                c["closed"] = True
            buf = c["buf"]
            while len(buf) >= 9:
                length = int.from_bytes(buf[0:3], "big")
                if len(buf) < 9 + length:
                    break
                ftype, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                if ftype == 3 or (ftype in (0, 1) and flags & 1):
                    c["done"].add(sid)
                if ftype == 7:
                    c["goaway"] = int.from_bytes(buf[13:17], "big")
                buf = buf[9 + length:]
            c["buf"] = buf
            if c["closed"] or c["goaway"] is not None or len(c["done"]) >= streams:
                ended_at[k] = time.monotonic() - start
        if time.monotonic() >= next_tick:
            next_tick += every
            for k, c in enumerate(socks):
                if ended_at[k] is not None:
                    continue
                out = b""
                for i in range(streams):
                    sid = 2 * i + 1
                    if sid in c["done"]:
                        continue
                    out += frame(0, 0, sid, b"x") if shape == "headers" else frame(8, 0, sid, struct.pack(">I", 1))
                try:
                    c["s"].send(out)
                except OSError:
                    ended_at[k] = time.monotonic() - start
        time.sleep(0.02)
    peak = mem.done()
    for c in socks:
        c["s"].close()
    time.sleep(30)
    after = anon_mib(pid)
    ended = [t for t in ended_at if t is not None]
    goaways = sum(1 for c in socks if c["goaway"] is not None)
    span = f"{min(ended):.1f}-{max(ended):.1f} s" if ended else "-"
    print(f"| {shape} | {conns} | {every:g} s | {len(ended)} of {conns} ended, at {span}; {goaways} GOAWAY "
          f"| {mem.before:.0f} MiB | {peak:.0f} MiB (+{peak - mem.before:.0f}) | {after:.0f} MiB |", flush=True)


def h1many(conns, port, path, token, seconds, pid):
    mem = Memory(pid)
    req = f"GET {path} HTTP/1.1\r\nHost: bench\r\nauth: {token}\r\n\r\n".encode() * 10
    socks = []
    refused = 0
    for _ in range(conns):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(req)
        except OSError:
            refused += 1
            continue
        s.setblocking(False)
        socks.append(s)
    start = time.monotonic()
    open_ = set(range(len(socks)))
    closed_at = {}
    last = start
    while open_ and time.monotonic() - start < seconds:
        if time.monotonic() - last >= 5:
            last = time.monotonic()
            for i in list(open_):
                try:
                    if not socks[i].recv(32):
                        closed_at[i] = time.monotonic() - start
                        open_.discard(i)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    closed_at[i] = time.monotonic() - start
                    open_.discard(i)
        for i in list(open_):
            info = socks[i].getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
            if info[0] != 1:
                closed_at[i] = time.monotonic() - start
                open_.discard(i)
        time.sleep(0.2)
    peak = mem.done()
    for s in socks:
        s.close()
    time.sleep(30)
    after = anon_mib(pid)
    t = sorted(closed_at.values())
    span = f"{t[0]:.1f}-{t[-1]:.1f} s" if t else "-"
    print(f"| HTTP/1.1 x10 pipelined, 32 B / 5 s | {conns} | {len(t)} closed at {span}, {len(open_)} open, "
          f"{refused} refused | {mem.before:.0f} MiB | {peak:.0f} MiB (+{peak - mem.before:.0f}) | {after:.0f} MiB |",
          flush=True)


def main():
    mode = sys.argv[1]
    a = sys.argv[2:]
    if mode == "readers":
        readers(int(a[0]), a[1], a[2], a[3], float(a[4]))
    elif mode == "h2":
        h2(a[0], int(a[1]), float(a[2]), int(a[3]), a[4], a[5], float(a[6]), int(a[7]))
    elif mode == "h1many":
        h1many(int(a[0]), int(a[1]), a[2], a[3], float(a[4]), int(a[5]))
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
