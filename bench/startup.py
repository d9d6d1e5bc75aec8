#!/usr/bin/env python3
"""Start-up benchmark: spawns the companion RUNS times, each with a fresh configuration
folder, and measures spawn -> "listening on" logged. Prints a human line and a KEY=VALUE
line that bench/run reads."""

import statistics
import subprocess
import sys
import time

from companion_process import CompanionProcess


def spawn_floor_ms(runs):
    """Median time to spawn and reap /bin/true: what any start costs on this machine now."""
    times = []
    for _ in range(runs):
        start = time.monotonic_ns()
        subprocess.run(["/bin/true"], check=True)
        times.append((time.monotonic_ns() - start) / 1e6)
    return statistics.median(times)


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    times = []
    bad_exits = 0
    for _ in range(runs):
        with CompanionProcess(binary) as c:
            c.start()
            times.append(c.startup_ms())
            if c.stop() != 0:
                bad_exits += 1
    floor = spawn_floor_ms(runs)
    times.sort()
    median = statistics.median(times)
    q1, _, q3 = statistics.quantiles(times, n=4)
    print("start-up to listening over %d runs: median %.1f ms, min %.1f, p25 %.1f, p75 %.1f, max %.1f ms"
          % (runs, median, times[0], q1, q3, times[-1]))
    print("spawning /bin/true takes %.1f ms (median) on this machine now" % floor)
    if bad_exits:
        print("%d of %d runs did not exit 0 on SIGTERM" % (bad_exits, runs))
    print("RESULT startup_median_ms=%.1f startup_min_ms=%.1f startup_max_ms=%.1f bad_exits=%d spawn_floor_ms=%.1f"
          % (median, times[0], times[-1], bad_exits, floor))


if __name__ == "__main__":
    main()
