"""Import benchmark: uploads a 256 MiB file to a paired companion's POST /files/import, streamed
from a 1 MiB pattern (never held whole), and compares its rate with `dd` writing as many bytes
with fsync into the same folder. Resets the companion's peak resident memory before each upload
(clear_refs) and reports how far it rose. Prints a RESULT line.

usage: import_upload.py BINARY ROUNDS"""

import base64
import hashlib
import hmac
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from companion_process import CompanionProcess
from proc_stats import status_kib

SIZE = 256 * 1024 * 1024
ORIGIN = "http://127.0.0.1:8085"
DEVICE = "5b0c3e2a-9d41-4c71-8f25-6a1e0d7b9c34"
SECRET = "s" * 64
BOUNDARY = "----quillmereBenchBoundary"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def session_token():
    payload = json.dumps({"accountId": 4242, "deviceId": DEVICE, "expires": int(time.time()) + 300,
                          "scope": "library"}, separators=(",", ":")).encode()
    token = b64(payload)
    return token + "." + b64(hmac.new(SECRET.encode(), token.encode(), hashlib.sha256).digest())


def seed(config_home, folder):
    d = os.path.join(config_home, "Quillmere")
    os.makedirs(d, mode=0o700, exist_ok=True)
    with open(os.path.join(d, "companion.json"), "w") as f:
        json.dump({"deviceId": DEVICE, "folders": [folder], "notifications": True, "requirePairing": False}, f)
    cred = json.dumps({"accountId": 4242, "token": "t" * 64, "browserSecret": SECRET}, separators=(",", ":"))
    with open(os.path.join(d, "credentials.json"), "w") as f:
        json.dump({DEVICE + ":" + ORIGIN: cred}, f)
    os.chmod(os.path.join(d, "credentials.json"), 0o600)


def folder_ref(folder):
    return hashlib.sha256(DEVICE.encode() + b"\0folder\0" + folder.encode()).hexdigest()


def upload(folder, name):
    prefix = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
              "Content-Type: audio/flac\r\n\r\n" % (BOUNDARY, name)).encode()
    suffix = ("\r\n--%s--\r\n" % BOUNDARY).encode()
    head = ("POST /files/import?folder=%s HTTP/1.1\r\nHost: 127.0.0.1:41485\r\nOrigin: %s\r\n"
            "X-Quillmere-Session: %s\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n"
            % (folder_ref(folder), ORIGIN, session_token(), BOUNDARY, len(prefix) + SIZE + len(suffix))).encode()
    chunk = bytes((i * 131 + i // 4096) & 0xFF for i in range(1 << 20))
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", 41485)) as s:
        s.sendall(head + prefix)
        for _ in range(SIZE // len(chunk)):
            s.sendall(chunk)
        s.sendall(suffix)
        reply = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            reply += data
    elapsed = time.monotonic() - start
    if not reply.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("import failed: %r" % reply[:300])
    return elapsed


def dd(folder):
    target = os.path.join(folder, "dd.bin")
    start = time.monotonic()
    subprocess.run(["dd", "if=/dev/zero", "of=" + target, "bs=1M", "count=%d" % (SIZE >> 20), "conv=fsync"],
                   check=True, stderr=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    os.remove(target)
    return elapsed


def main():
    binary, rounds = sys.argv[1], int(sys.argv[2])
    os.environ["QUILLMERE_CREDENTIAL_STORE"] = "file"
    os.environ.pop("QUILLMERE_WEB_ORIGIN", None)
    music = tempfile.mkdtemp(prefix="quillmere-import-bench-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    folder = os.path.realpath(music)
    imports, dds, growth = [], [], []
    companion = CompanionProcess(binary)
    seed(companion.config_home, folder)
    companion.start()
    try:
        for r in range(rounds):
            dds.append(dd(folder))
            with open("/proc/%d/clear_refs" % companion.pid, "w") as f:
                f.write("5")  # the peak (VmHWM) starts again from the current size
            before = status_kib(companion.pid, "VmRSS")
            imports.append(upload(folder, "Big %d.flac" % r))
            growth.append(status_kib(companion.pid, "VmHWM") - before)
            os.remove(os.path.join(folder, "Big %d.flac" % r))
            print("round %d: import %.2f s, dd %.2f s, peak RSS +%d KiB" % (r + 1, imports[-1], dds[-1], growth[-1]),
                  file=sys.stderr)
    finally:
        companion.stop()
        subprocess.run(["rm", "-rf", music])
    mib = SIZE / (1 << 20)
    print("RESULT import_mb_s=%.0f dd_mb_s=%.0f import_s=%.2f dd_s=%.2f rss_growth_kib=%d rounds=%d"
          % (mib / statistics.median(imports), mib / statistics.median(dds), statistics.median(imports),
             statistics.median(dds), max(growth), rounds))


if __name__ == "__main__":
    main()
