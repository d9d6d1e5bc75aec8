"""GET /inventory of a companion that holds a synthetic library: seeds a paired home with the
engine state of TRACKS tracks (inventory_bench seed), starts the companion binary on it, and
times RUNS requests (after one warm-up) from the first byte sent to the last byte received,
with curl. Around each request the companion's peak resident memory is reset
(/proc/PID/clear_refs) and read back (VmHWM), so the extra memory of the request is
VmHWM - VmRSS before it. The companion's background workers run meanwhile as they always do
(the start-up scan, reconciles, upload attempts to a service that is not there), and their
allocations count in that figure too, so the handler is also measured alone in process
(inventory_bench reply). Prints the figures and one "RESULT key=value..." line.

    inventory.py BINARY INVENTORY_BENCH TRACKS RUNS"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

from companion_process import wait_listening
from proc_stats import status_kib

ORIGIN = "http://127.0.0.1:8085"


def main():
    binary, tool, tracks, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    home = tempfile.mkdtemp(prefix="quillmere-inventory-bench-")
    proc = None
    try:
        reply_bytes = int(subprocess.check_output([tool, "seed", home, str(tracks)]).decode())
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   QUILLMERE_CREDENTIAL_STORE="file")
        for name in ("QUILLMERE_WEB_ORIGIN", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        proc = subprocess.Popen([binary, "-headless"], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_listening(proc, 120)
        times, extras = [], []
        for run in range(runs + 1):
            token = subprocess.check_output([tool, "token", home]).decode().strip()
            with open("/proc/%d/clear_refs" % proc.pid, "w") as f:
                f.write("5")
            before = status_kib(proc.pid, "VmRSS")
            out = subprocess.check_output(
                ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}",
                 "-H", "Host: 127.0.0.1:41485", "-H", "Origin: " + ORIGIN,
                 "-H", "X-Quillmere-Session: " + token, "http://127.0.0.1:41485/inventory"]).decode()
            peak = status_kib(proc.pid, "VmHWM")
            code, size, seconds = out.split()
            if code != "200":
                raise RuntimeError("GET /inventory answered %s" % code)
            size = int(size)
            if abs(size - reply_bytes) > reply_bytes // 100:
                raise RuntimeError("reply of %d bytes, the snapshot encodes to %d" % (size, reply_bytes))
            label = "warm-up" if run == 0 else "run %d" % run
            print("  %-8s %8.1f ms to the last byte, %d bytes, RSS %d KiB before, peak %d KiB (+%d KiB)"
                  % (label, float(seconds) * 1e3, size, before, peak, peak - before))
            if run > 0:
                times.append(float(seconds) * 1e3)
                extras.append(peak - before)
                last_size = size
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        proc = None
        # The handler alone, with nothing else running in the process.
        alone = subprocess.check_output([tool, "reply", home]).decode().split()
        print("  handler alone in process: %s" % " ".join(alone[1:]))
        print("RESULT ms=%.1f max_ms=%.1f extra_kib=%d reply_bytes=%d tracks=%d runs=%d %s"
              % (statistics.median(times), max(times), max(extras), last_size, tracks, runs,
                 " ".join(alone[1:])))
    finally:
        if proc is not None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
