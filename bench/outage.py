#!/usr/bin/env python3
"""Service outage benchmark: a paired companion holding a library of TRACKS tracks with an
upload pending and a scan under matching, while its service is down for SECONDS.

The home is seeded here: a configuration whose one music folder is not there (so no scan
reads a file and the start-up scan keeps the records as they are), the credential in the file
secret store, and an engine state with a pending scan of every track and one matching ID. The
service is a small HTTP server on another loopback port that answers every request with 503
and counts them. After the start-up scan has settled (SETTLE seconds), the window of SECONDS
measures:

- bytes written to the configuration folder: every time the state file or the configuration
  file is replaced (a new inode; polled every 50 ms), the size of the new file;
- the process's own count of bytes passed to write calls (/proc/PID/io wchar), log included;
- requests sent to the service, by path;
- CPU time of the companion (user + system, all threads).

Prints the figures and one "RESULT key=value..." line.

    outage.py BINARY [TRACKS] [SECONDS] [SETTLE]"""

import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

from companion_process import wait_listening, wait_port_free

MISSING_FOLDER = "/nonexistent/quillmere-bench/Music"
INACCESSIBLE = "A selected music folder is inaccessible. Previous file records retained."
ZERO_TIME = "0001-01-01T00:00:00Z"


class Refuser(http.server.BaseHTTPRequestHandler):
    """The service in maintenance: every request is read whole and refused with 503."""
    counts = Counter()
    lock = threading.Lock()
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        remaining = length
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 1 << 20))
            if not chunk:
                break
            remaining -= len(chunk)
        with Refuser.lock:
            Refuser.counts[self.path] += 1
            Refuser.counts["bytes"] += length
        body = b'{"error":"Down for maintenance."}'
        self.send_response(503)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def track(device, i):
    path = "%s/Artist %03d/Album %02d/%02d Song %d.mp3" % (MISSING_FOLDER, i // 200, (i // 10) % 20,
                                                           i % 10 + 1, i)
    ref = hashlib.sha256(device.encode() + b"\0" + path.encode()).hexdigest()
    meta = {"ref": ref, "folderRef": "f" * 64, "title": "Song %d" % i,
            "artist": "Artist %03d" % (i // 200), "album": "Album %02d" % ((i // 10) % 20),
            "year": 1990 + i % 30, "trackNumber": i % 10 + 1, "metadataSource": "tags",
            "hasArtwork": i % 3 == 0, "format": "mp3", "sizeBytes": 4000000 + i,
            "durationMs": 200000 + i, "bitrateKbps": 320, "sampleRateHz": 44100,
            "audioChannels": 2, "audioCodec": "mp3", "available": False}
    return ref, path, meta


def seed(home, device, origin, tracks):
    folder = os.path.join(home, "config", "Quillmere")
    os.makedirs(folder, mode=0o700)
    with open(os.path.join(folder, "companion.json"), "w") as f:
        json.dump({"deviceId": device, "folders": [MISSING_FOLDER], "notifications": False,
                   "requirePairing": True}, f, indent=2)
    credential = json.dumps({"accountId": 4242, "token": "t" * 64, "browserSecret": "s" * 64},
                            separators=(",", ":"))
    with open(os.path.join(folder, "credentials.json"), "w") as f:
        json.dump({device + ":" + origin: credential}, f)
    os.chmod(os.path.join(folder, "credentials.json"), 0o600)
    cache, files = {}, []
    for i in range(tracks):
        ref, path, meta = track(device, i)
        cache[ref] = {"path": path, "root": MISSING_FOLDER, "stamp": "%d:1600000000000000000:audio-v2"
                      % meta["sizeBytes"], "metadata": meta}
        files.append(meta)
    files.sort(key=lambda m: m["ref"])
    snapshot = {"deviceId": device, "deviceName": socket.gethostname(), "folderCount": 1,
                "scannedAt": "2026-12-15T10:00:00Z", "files": files, "issues": [INACCESSIBLE]}
    scan_id = "0123456789abcdef0123456789abcdef"
    state = {"cache": dict(sorted(cache.items())), "snapshot": snapshot,
             "pending": {"id": scan_id, "snapshot": snapshot},
             "task": {"phase": "syncing", "message": "Updating your collection", "total": tracks,
                      "processed": 0, "newFiles": 0, "issues": 1, "scanId": scan_id,
                      "lastScan": "2026-12-15T10:00:00Z", "lastSynced": ZERO_TIME},
             "activity": [], "matching": ["fedcba9876543210fedcba9876543210"]}
    path = os.path.join(folder, "companion.json.index.json")
    with open(path, "w") as f:
        json.dump(state, f, separators=(",", ":"), ensure_ascii=False)
    return folder, os.path.getsize(path)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wchar(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


class Replacements:
    """Counts the replacements of the files of the configuration folder by polling inodes."""

    def __init__(self, folder):
        self.paths = [os.path.join(folder, n) for n in ("companion.json.index.json", "companion.json")]
        self.inodes = {p: self._stat(p) for p in self.paths}
        self.count, self.bytes = 0, 0

    @staticmethod
    def _stat(path):
        try:
            st = os.stat(path)
            return st.st_ino, st.st_mtime_ns, st.st_size
        except FileNotFoundError:
            return None

    def poll(self):
        for p in self.paths:
            now = self._stat(p)
            if now is not None and now != self.inodes[p]:
                self.count += 1
                self.bytes += now[2]
            self.inodes[p] = now


def drain(proc, sink):
    for line in proc.stderr:
        sink.append(line.decode(errors="replace").rstrip())


def main():
    binary = sys.argv[1]
    tracks = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 600.0
    settle = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
    home = tempfile.mkdtemp(prefix="quillmere-outage-bench-")
    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Refuser)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    origin = "http://127.0.0.1:%d" % service.server_address[1]
    proc = None
    log = []
    try:
        device = hashlib.sha256(b"outage-bench").hexdigest()[:32]
        folder, state_size = seed(home, device, origin, tracks)
        print("seeded %d tracks: state file %.1f MB" % (tracks, state_size / 1e6))
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   QUILLMERE_CREDENTIAL_STORE="file", QUILLMERE_WEB_ORIGIN=origin,
                   ASAN_OPTIONS="detect_leaks=0")
        for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        wait_port_free(60)
        proc = subprocess.Popen([binary, "-headless"], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_listening(proc, 300)
        threading.Thread(target=drain, args=(proc, log), daemon=True).start()
        time.sleep(settle)  # the start-up scan and its save, and the first failed passes

        replaced = Replacements(folder)
        with Refuser.lock:
            sent_before = Counter(Refuser.counts)
        cpu0, w0, t0 = cpu_seconds(proc.pid), wchar(proc.pid), time.monotonic()
        while time.monotonic() - t0 < seconds:
            replaced.poll()
            time.sleep(0.05)
        cpu1, w1, t1 = cpu_seconds(proc.pid), wchar(proc.pid), time.monotonic()
        with Refuser.lock:
            sent = Counter(Refuser.counts)
        sent.subtract(sent_before)
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=120)
        proc = None
        requests = sum(v for k, v in sent.items() if k != "bytes")
        print("window %.0f s after %.0f s of settling, service answering 503 to everything" % (t1 - t0, settle))
        print("  config folder: %d file replacements, %.1f MB written (state file %.1f MB)"
              % (replaced.count, replaced.bytes / 1e6, state_size / 1e6))
        print("  write calls of the process (wchar): %.1f MB" % ((w1 - w0) / 1e6))
        print("  requests to the service: %d (%s), %.1f MB of request bodies"
              % (requests, ", ".join("%s %d" % (k, v) for k, v in sorted(sent.items())
                                      if k != "bytes" and v), sent["bytes"] / 1e6))
        print("  CPU time: %.1f s (%.2f %% of one core); exit status %s"
              % (cpu1 - cpu0, 100 * (cpu1 - cpu0) / (t1 - t0), status))
        print("RESULT replacements=%d written_bytes=%d wchar_bytes=%d state_bytes=%d requests=%d "
              "scan_requests=%d matching_requests=%d heartbeat_requests=%d body_bytes=%d "
              "cpu_s=%.2f window_s=%.0f"
              % (replaced.count, replaced.bytes, w1 - w0, state_size, requests,
                 sent["/companion/scan"], sent["/companion/matching"], sent["/companion/heartbeat"],
                 sent["bytes"], cpu1 - cpu0, t1 - t0))
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
            print("\n".join(log[-20:]), file=sys.stderr)
        service.shutdown()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
