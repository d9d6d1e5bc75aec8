#!/usr/bin/env python3
"""Restart after a quit in the middle of a first scan (bench/run background).

  interrupted_scan.py COMPANION LIBRARY WORK

LIBRARY holds audio files that the real ffprobe (on PATH) can read. Twice, each time from a
fresh home whose one music folder is LIBRARY, the companion is started headless and unpaired:

  uninterrupted: from the start to the commit of its first scan (the task leaves "indexing"
                 with the whole library counted);
  interrupted:   stopped with SIGTERM once its first scan has read half the files (the task's
                 "processed" count in GET /health), which also times the shutdown; then started
                 again on the same home, from the start to the commit of its scan.

Prints one "RESULT key=value ..." line with both times, the restart's share of the
uninterrupted scan, the shutdown time and the exit statuses; progress goes to stderr."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

READY_TEXT = b"listening on 127.0.0.1:41485"
GATE = {"Host": "127.0.0.1:41485", "Origin": "http://127.0.0.1:8085"}


def log(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


def task():
    request = urllib.request.Request("http://127.0.0.1:41485/health", headers=GATE)
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())["task"]
    except OSError:
        return None


def wait_for(what, check, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(interval)


def audio_files(library):
    count = 0
    for _, _, names in os.walk(library):
        count += sum(1 for n in names if n.rsplit(".", 1)[-1] in ("mp3", "flac", "m4a", "ogg"))
    return count


def seed_home(home, library):
    config_dir = os.path.join(home, "config", "Quillmere")
    os.makedirs(config_dir, mode=0o700)
    with open(os.path.join(config_dir, "companion.json"), "w") as f:
        json.dump({"folders": [library], "notifications": False}, f, indent=2)


class Companion:
    def __init__(self, binary, home):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   QUILLMERE_CREDENTIAL_STORE="file")
        env.pop("QUILLMERE_WEB_ORIGIN", None)
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary, "-headless"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seen = b""
        while READY_TEXT not in seen:
            chunk = self.proc.stderr.read1(4096)
            if not chunk:
                raise RuntimeError("companion did not start: %r" % seen)
            seen += chunk

    def committed(self, files):
        """Seconds from the start until the first scan of `files` files has committed."""
        def done():
            t = task()
            return t is not None and t["phase"] != "indexing" and t["total"] == files and \
                t["lastScan"] != "0001-01-01T00:00:00Z" and time.monotonic()
        return wait_for("the scan's commit", done, 7200, 0.1) - self.started

    def stop(self):
        began = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(60)
        return time.monotonic() - began, status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def main():
    binary, library, work = sys.argv[1:4]
    files = audio_files(library)
    if shutil.which("ffprobe") is None:
        raise RuntimeError("no ffprobe on PATH")
    running = None
    try:
        home = os.path.join(work, "uninterrupted")
        seed_home(home, library)
        log("uninterrupted first scan of %d files" % files)
        running = Companion(binary, home)
        full_s = running.committed(files)
        _, full_status = running.stop()
        running = None
        log("committed after %.1f s" % full_s)

        home = os.path.join(work, "interrupted")
        seed_home(home, library)
        log("first scan stopped once half the files are read")
        running = Companion(binary, home)
        wait_for("half the files read",
                 lambda: (task() or {}).get("processed", 0) >= files // 2, 7200, 0.1)
        quit_after_s = time.monotonic() - running.started
        shutdown_s, quit_status = running.stop()
        running = None
        log("stopped after %.1f s; the shutdown took %.2f s" % (quit_after_s, shutdown_s))
        running = Companion(binary, home)
        restart_s = running.committed(files)
        _, restart_status = running.stop()
        running = None
        log("restarted scan committed after %.1f s" % restart_s)
        print("RESULT files=%d full_s=%.1f quit_after_s=%.1f shutdown_s=%.2f restart_s=%.1f "
              "restart_pct=%.0f full_status=%d quit_status=%d restart_status=%d"
              % (files, full_s, quit_after_s, shutdown_s, restart_s, 100 * restart_s / full_s,
                 full_status, quit_status, restart_status))
    finally:
        if running is not None:
            running.kill()


if __name__ == "__main__":
    main()
