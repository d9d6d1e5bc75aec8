"""Starts the companion binary with a private configuration folder for one benchmark run,
waits for its "listening on" line and stops it with SIGTERM. Not thread-safe: one owner."""

import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

READY_TEXT = b"listening on 127.0.0.1:41485"
PORT = 41485


def wait_listening(proc, timeout):
    """Waits until the companion's log says it listens; raises if it exits or times out."""
    fd = proc.stderr.fileno()
    seen = b""
    deadline = time.monotonic() + timeout
    while READY_TEXT not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError("companion did not listen: %r" % seen.decode(errors="replace"))
        readable, _, _ = select.select([fd], [], [], left)
        if readable:
            chunk = os.read(fd, 65536)
            if not chunk:
                raise RuntimeError("companion exited: %r" % seen.decode(errors="replace"))
            seen += chunk


def port_in_use():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def wait_port_free(timeout):
    """Another companion on the port would make ours exit at once (it defers to it)."""
    deadline = time.monotonic() + timeout
    while port_in_use():
        if time.monotonic() > deadline:
            raise RuntimeError("something else listens on 127.0.0.1:%d (another companion?)" % PORT)
        time.sleep(0.1)


class CompanionProcess:
    def __init__(self, binary, args=("-headless",), env=None):
        self.binary = binary
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.config_home = tempfile.mkdtemp(prefix="quillmere-bench-")
        self.proc = None
        self.spawned_at = 0
        self.ready_at = 0

    def start(self, timeout=10.0):
        """Spawns the binary and returns once it has logged that it listens."""
        wait_port_free(60)
        env = dict(os.environ, XDG_CONFIG_HOME=self.config_home, **self.extra_env)
        self.spawned_at = time.monotonic_ns()
        self.proc = subprocess.Popen([self.binary] + self.args, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        fd = self.proc.stderr.fileno()
        seen = b""
        deadline = time.monotonic() + timeout
        while READY_TEXT not in seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("companion did not log that it listens within %.0f s: %r"
                                   % (timeout, seen.decode(errors="replace")))
            readable, _, _ = select.select([fd], [], [], left)
            if not readable:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError("companion exited before listening (status %s): %r"
                                   % (self.proc.wait(), seen.decode(errors="replace")))
            seen += chunk
        self.ready_at = time.monotonic_ns()

    @property
    def pid(self):
        return self.proc.pid

    def startup_ms(self):
        return (self.ready_at - self.spawned_at) / 1e6

    def stop(self, timeout=10.0):
        """SIGTERM, then waits; returns the exit status (killed and -9 past the deadline)."""
        status = None
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                status = self.proc.wait()
            self.proc.stderr.close()
            self.proc = None
        shutil.rmtree(self.config_home, ignore_errors=True)
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
