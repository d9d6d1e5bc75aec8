#!/usr/bin/env python3
"""Background benchmark (bench/run background): a paired companion watching a large library,
against the stand-in service.

  background.py COMPANION STANDIN LIBRARY WORK NO_PROBE_PATH FILES IDLE_SECONDS COPY_FILES

Starts the stand-in, pairs a device at it, seeds a home for that device whose one music folder
is LIBRARY (FILES audio files), starts the companion headless against the stand-in with PATH
set to NO_PROBE_PATH, so that no `ffprobe` is run per file (that would take hours): a build
with its prober beside it reads audio properties through the prober, one without reads tags
only. It waits until the start-up scan is uploaded and its matching asked about. Then, with
nothing changing, it samples the companion's CPU time over IDLE_SECONDS and its resident
memory. Last, it copies COPY_FILES new audio files into the library (cp, so with fresh
modification times) and measures the time until the service sees a scan holding them
("begin": the scan is in the inventory) and until that upload is complete. The companion is
stopped with SIGTERM; its home stays in WORK/home for background_bench. Prints one
"RESULT key=value ..." line; progress goes to stderr."""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

from proc_stats import cpu_ticks, status_kib

DEVICE_ID = "0d6c1f0e-7a52-4c1b-9e0a-3f5b8d2c6a41"
READY_TEXT = b"listening on 127.0.0.1:41485"


def log(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


def http(origin, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(origin + path, data=data, method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read())


def wait_for(what, check, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(interval)


def scans(origin):
    return http(origin, "/standin/state")["scans"]


def seed_home(home, library, origin, credential):
    config_dir = os.path.join(home, "config", "Quillmere")
    os.makedirs(config_dir, mode=0o700)
    with open(os.path.join(config_dir, "companion.json"), "w") as f:
        json.dump({"deviceId": DEVICE_ID, "folders": [library], "notifications": False,
                   "requirePairing": True}, f, indent=2)
    store = os.path.join(config_dir, "credentials.json")
    with open(os.open(store, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump({DEVICE_ID + ":" + origin: json.dumps(credential, separators=(",", ":"))}, f)
    return os.path.join(config_dir, "companion.json")


def stage_copies(library, staging, count):
    """COUNT audio files of the library, hard-linked into album folders of ten outside it."""
    picked = []
    for artist in sorted(os.listdir(library)):
        for album in sorted(os.listdir(os.path.join(library, artist))):
            folder = os.path.join(library, artist, album)
            for name in sorted(os.listdir(folder)):
                if name.rsplit(".", 1)[-1] in ("mp3", "flac", "m4a", "ogg"):
                    picked.append(os.path.join(folder, name))
                if len(picked) == count:
                    break
            if len(picked) == count:
                break
        if len(picked) == count:
            break
    root = os.path.join(staging, "Copied Artist")
    for i, source in enumerate(picked):
        album = os.path.join(root, "Album %03d" % (i // 10 + 1))
        os.makedirs(album, exist_ok=True)
        os.link(source, os.path.join(album, "%02d Copied %d.%s" % (i % 10 + 1, i, source.rsplit(".", 1)[-1])))
    return root, len(picked)


def main():
    companion, standin, library, work, no_probe, files, idle_seconds, copy_files = sys.argv[1:9]
    files, idle_seconds, copy_files = int(files), int(idle_seconds), int(copy_files)
    standin_proc = subprocess.Popen([standin, "-matching-polls", "0"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    companion_proc = None
    try:
        line = standin_proc.stdout.readline().decode().strip()
        if not line.startswith("listening 127.0.0.1:"):
            raise RuntimeError("stand-in did not start: %r" % line)
        origin = "http://" + line.split()[1]
        code = http(origin, "/standin/codes", {})["code"]
        credential = http(origin, "/companion/claim", {"code": code, "deviceId": DEVICE_ID})
        home = os.path.join(work, "home")
        config = seed_home(home, library, origin, credential)

        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   QUILLMERE_WEB_ORIGIN=origin, QUILLMERE_CREDENTIAL_STORE="file", PATH=no_probe)
        log("starting the companion on a library of %d audio files" % files)
        started = time.monotonic()
        companion_proc = subprocess.Popen([companion, "-headless"], env=env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seen = b""
        while READY_TEXT not in seen:
            readable, _, _ = select.select([companion_proc.stderr], [], [], 30)
            chunk = os.read(companion_proc.stderr.fileno(), 4096) if readable else b""
            if not chunk:
                raise RuntimeError("companion did not start: %r" % seen)
            seen += chunk

        def uploaded(total):
            return next((s for s in scans(origin) if s["total"] == total and s["phase"] == "complete"), None)

        first = wait_for("the start-up scan's upload", lambda: uploaded(files), 3600, 0.5)
        first_upload_s = time.monotonic() - started
        log("start-up scan uploaded after %.1f s; waiting for its matching" % first_upload_s)
        wait_for("the matching of the start-up scan",
                 lambda: any(s["scanId"] == first["scanId"] and s["polls"] >= 1 for s in scans(origin)), 120)
        # One more sync pass, so that the matching's outcome is written before the quiet span.
        time.sleep(12)

        log("measuring %d s with nothing changing" % idle_seconds)
        pid = companion_proc.pid
        ticks_per_s = os.sysconf("SC_CLK_TCK")
        before = cpu_ticks(pid)
        time.sleep(idle_seconds)
        idle_cpu_s = (cpu_ticks(pid) - before) / ticks_per_s
        rss_kib = status_kib(pid, "VmRSS")
        hwm_kib = status_kib(pid, "VmHWM")
        log("%.2f s of CPU in %d s; VmRSS %d KiB (peak %d KiB)" % (idle_cpu_s, idle_seconds, rss_kib, hwm_kib))

        staging = os.path.join(work, "staging")
        source, copied = stage_copies(library, staging, copy_files)
        total = files + copied
        log("copying %d new files into the library" % copied)
        copy_started = time.monotonic()
        subprocess.run(["cp", "-r", source, library], check=True)
        copy_s = time.monotonic() - copy_started
        in_inventory = wait_for("a scan with the copies",
                                lambda: any(s["total"] == total for s in scans(origin)) and time.monotonic(), 600)
        inventory_s = in_inventory - copy_started
        done = wait_for("the upload of the copies", lambda: uploaded(total) and time.monotonic(), 600)
        uploaded_s = done - copy_started
        log("copy %.2f s; in the inventory %.2f s and uploaded %.2f s after the copy began"
            % (copy_s, inventory_s, uploaded_s))

        companion_proc.send_signal(signal.SIGTERM)
        exit_status = companion_proc.wait(30)
        companion_proc = None
        print("RESULT files=%d first_upload_s=%.1f idle_s=%d idle_cpu_s=%.3f cpu_s_per_min=%.3f "
              "rss_kib=%d hwm_kib=%d copied=%d copy_s=%.2f inventory_s=%.2f uploaded_s=%.2f "
              "exit_status=%d config=%s"
              % (files, first_upload_s, idle_seconds, idle_cpu_s, idle_cpu_s * 60 / idle_seconds,
                 rss_kib, hwm_kib, copied, copy_s, inventory_s, uploaded_s, exit_status, config))
    finally:
        for proc in (companion_proc, standin_proc):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(os.path.join(work, "staging"), ignore_errors=True)


if __name__ == "__main__":
    main()
