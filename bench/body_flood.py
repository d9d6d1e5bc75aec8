#!/usr/bin/env python3
"""Stalled-body flood benchmark: starts the companion, opens COUNT connections that each send
"POST /pair" with "Content-Length: 100" and only 10 bytes of body, then keeps them open and
silent while a fresh client probes GET /health every INTERVAL seconds for SECONDS seconds.
Reports the share of probes answered 200 and their median and worst latency (every probe
counted, whatever its answer), and how many of the stalled connections the companion still
holds unanswered at the end.

usage: body_flood.py BINARY [COUNT] [SECONDS] [INTERVAL]"""

import socket
import statistics
import sys
import time

from companion_process import CompanionProcess
from idle_connections import ORIGIN, open_connections, raise_descriptor_limit, read_reply
from idle_connections import REQUEST as HEALTH

STALLED = ("POST /pair HTTP/1.1\r\nHost: 127.0.0.1:41485\r\nOrigin: %s\r\n"
           "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"code\":\"a" % ORIGIN).encode()


def probe():
    """The status of one GET /health on a fresh connection (0 when it failed) and its time."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", 41485), timeout=10) as s:
            s.sendall(HEALTH)
            status = read_reply(s)
    except (RuntimeError, OSError):
        status = 0
    return status, (time.monotonic() - start) * 1000


def waiting(sock):
    """True while the companion has neither answered nor closed the connection."""
    sock.setblocking(False)
    try:
        sock.recv(1, socket.MSG_PEEK)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 520
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30
    interval = float(sys.argv[4]) if len(sys.argv) > 4 else 0.25
    raise_descriptor_limit()
    with CompanionProcess(binary) as companion:
        companion.start()
        flood = open_connections(count, STALLED)
        probes = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            probes.append(probe())
            time.sleep(interval)
        held = sum(1 for s in flood if waiting(s))
        for s in flood:
            s.close()
    answered = [p for p in probes if p[0] == 200]
    latencies = [p[1] for p in probes]
    print("stalled bodies opened: %d; still held unanswered after %.0f s: %d"
          % (count, seconds, held))
    print("GET /health probes: %d, answered 200: %d (%.1f%%); others: %s"
          % (len(probes), len(answered), 100.0 * len(answered) / len(probes),
             sorted({p[0] for p in probes if p[0] != 200})))
    print("probe latency: median %.2f ms, worst %.2f ms"
          % (statistics.median(latencies), max(latencies)))
    print("RESULT answered_share=%.3f median_ms=%.3f worst_ms=%.3f held=%d"
          % (len(answered) / len(probes), statistics.median(latencies), max(latencies), held))


if __name__ == "__main__":
    main()
