#!/usr/bin/env python3
"""Idle-connection benchmark: starts the companion, opens COUNT keep-alive connections that
each send one GET /health, read the reply and then stay silent, and reports what holding them
costs: the companion's threads, resident memory and open descriptors, how many of the
connections it still holds, and the latency of GET /health for a fresh client meanwhile
(median and worst of ROUNDS requests, each on a new connection). Past the connection cap the
companion lets the oldest idle connections go, so the figures stay bounded.

usage: idle_connections.py BINARY [COUNT] [ROUNDS]"""

import os
import resource
import socket
import statistics
import sys
import time

from companion_process import CompanionProcess
from proc_stats import status_kib

ORIGIN = "http://127.0.0.1:8085"
REQUEST = ("GET /health HTTP/1.1\r\nHost: 127.0.0.1:41485\r\nOrigin: %s\r\n\r\n" % ORIGIN).encode()


def read_reply(sock):
    """Reads one reply with a Content-Length body; returns its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed mid-body")
        body += chunk
    return int(head.split(b" ")[1])


def fresh_health():
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", 41485), timeout=10) as s:
        s.sendall(REQUEST)
        status = read_reply(s)
    if status != 200:
        raise RuntimeError("GET /health answered %d" % status)
    return (time.monotonic() - start) * 1000


def still_open(sock):
    """False when the companion closed the connection."""
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


def raise_descriptor_limit():
    """To the hard limit, for this process and the companion it starts afterwards, which
    inherits it: both hold thousands of connections."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def open_connections(count, request, each=None):
    """Opens COUNT connections to the companion, each sending REQUEST and then `each(sock)`
    run on it."""
    opened = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", 41485), timeout=10)
        s.sendall(request)
        if each is not None:
            each(s)
        opened.append(s)
    return opened


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    raise_descriptor_limit()
    with CompanionProcess(binary) as companion:
        companion.start()
        pid = companion.pid
        base_rss = status_kib(pid, "VmRSS")
        base_threads = status_kib(pid, "Threads")
        quiet = [fresh_health() for _ in range(rounds)]
        refused = 0

        def read_answer(s):
            nonlocal refused
            try:
                if read_reply(s) != 200:
                    refused += 1
            except (RuntimeError, OSError):
                refused += 1

        held = open_connections(count, REQUEST, read_answer)
        time.sleep(1)  # let the threads of evicted connections end
        threads = status_kib(pid, "Threads")
        rss = status_kib(pid, "VmRSS")
        fds = len(os.listdir("/proc/%d/fd" % pid))
        busy = [fresh_health() for _ in range(rounds)]
        open_now = sum(1 for s in held if still_open(s))
        for s in held:
            s.close()
    print("idle connections opened: %d (refused %d), still held by the companion: %d"
          % (count, refused, open_now))
    print("companion threads: %d before, %d while held; descriptors while held: %d"
          % (base_threads, threads, fds))
    print("companion resident memory: %.1f MiB before, %.1f MiB while held"
          % (base_rss / 1024, rss / 1024))
    print("GET /health, fresh connection: median %.2f ms (max %.2f) idle; median %.2f ms (max %.2f) while held"
          % (statistics.median(quiet), max(quiet), statistics.median(busy), max(busy)))
    print("RESULT held=%d threads=%d rss_kib=%d fds=%d health_ms=%.3f health_idle_ms=%.3f"
          % (open_now, threads, rss, fds, statistics.median(busy), statistics.median(quiet)))


if __name__ == "__main__":
    main()
