#!/usr/bin/env python3
"""Idle benchmark: starts the companion, reads its resident memory once it listens, then
samples the CPU time it uses (all threads, user + system) over SECONDS of idling. With "menu"
it runs with its status item and menu on a private session bus (dbus-daemon, started and
stopped here) instead of headless, so the figure includes the menu's refresh every second.

usage: idle.py BINARY [SECONDS] [menu]"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from companion_process import CompanionProcess
from proc_stats import cpu_ticks, status_kib


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def private_bus(folder):
    """A dbus-daemon for this run only; returns the process and its address."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=unix:dir=" + folder,
                            "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = bus.stdout.readline().decode().strip()
    if not address:
        bus.kill()
        raise RuntimeError("dbus-daemon did not start")
    return bus, address


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    menu = len(sys.argv) > 3 and sys.argv[3] == "menu"
    hz = os.sysconf("SC_CLK_TCK")
    bus = None
    args, env = ["-headless"], {}
    if menu:
        bus_dir = tempfile.mkdtemp(prefix="quillmere-bench-bus-")
        bus, address = private_bus(bus_dir)
        # No browser: the setup page an unpaired companion opens goes nowhere.
        args, env = [], {"DBUS_SESSION_BUS_ADDRESS": address, "BROWSER": "true"}
    try:
        run(binary, seconds, hz, args, env)
    finally:
        if bus is not None:
            bus.terminate()
            bus.wait()
            shutil.rmtree(bus_dir, ignore_errors=True)


def run(binary, seconds, hz, args, env):
    with CompanionProcess(binary, args, env) as c:
        c.start()
        pid = c.pid
        rss_start = status_kib(pid, "VmRSS")
        ticks0, t0 = cpu_ticks(pid), time.monotonic()
        time.sleep(seconds)
        ticks1, t1 = cpu_ticks(pid), time.monotonic()
        rss_end = status_kib(pid, "VmRSS")
        n_threads = threads(pid)
        status = c.stop()
    cpu_pct = 100.0 * (ticks1 - ticks0) / hz / (t1 - t0)
    print("resident memory after start %.1f MiB (%.1f MiB after %.0f s idle), %d threads"
          % (rss_start / 1024, rss_end / 1024, t1 - t0, n_threads))
    print("CPU while idle: %.2f %% of one core (%d ticks of 1/%d s in %.1f s); exit status %s"
          % (cpu_pct, ticks1 - ticks0, hz, t1 - t0, status))
    print("RESULT rss_start_kib=%d rss_idle_kib=%d idle_cpu_pct=%.2f idle_exit=%s"
          % (rss_start, rss_end, cpu_pct, status))


if __name__ == "__main__":
    main()
