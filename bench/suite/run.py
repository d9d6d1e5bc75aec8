"""One benchmark run: its work folder and the processes it starts, all stopped and removed when
the run ends, however it ends; and the waiting and process handling the groups share."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from companion_process import PORT, READY_TEXT, port_in_use


class Stop(Exception):
    """Ends the run: the message goes to stderr and the exit status is `status`."""

    def __init__(self, message, status=2):
        super().__init__(message)
        self.status = status


def log(text):
    print(text, file=sys.stderr, flush=True)


def die(message):
    raise Stop("bench: " + message)


def wait_until(seconds, check, interval=0.02):
    """Polls `check` until it returns true (True) or `seconds` pass (False)."""
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def need_port_free():
    """Another companion on the port makes ours defer to it and exit, and would be measured
    instead."""
    if not wait_until(60, lambda: not port_in_use()):
        die("something else listens on 127.0.0.1:%d (a running companion?); stop it first" % PORT)


def stop_process(proc, timeout=10, sig=signal.SIGTERM):
    """`sig`, then up to `timeout` seconds for it to end, then SIGKILL."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
    proc.wait()


def interrupt(proc):
    """Ends a command the run was waiting on when the run is interrupted: SIGINT first (the
    Python helpers then stop what they started), SIGKILL when it is still there 30 s later."""
    stop_process(proc, 30, signal.SIGINT)


def finish(proc, what):
    """Waits for a command to end; stops the run with its status when it failed."""
    try:
        status = proc.wait()
    except BaseException:
        interrupt(proc)
        raise
    if status != 0:
        raise Stop("bench: %s exited with status %d" % (what, status),
                   status if status > 0 else 128 - status)


def call(command, env=None, stdout=None):
    """Runs a command to its end with its output on stderr (or in `stdout`); stops the run
    when it fails."""
    sys.stderr.flush()
    proc = subprocess.Popen(command, env=env, stdout=stdout or sys.stderr)
    finish(proc, os.path.basename(command[0]))


class Run:
    """The work folder of one run and the processes started in it. Not thread-safe."""

    def __init__(self, root, release):
        self.root = root
        self.bench_dir = os.path.join(root, "bench")
        self.release = release
        self.work = tempfile.mkdtemp(prefix="quillmere-bench.", dir=os.environ.get("TMPDIR") or "/tmp")
        self.started = []

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def start(self, command, log_path=None, env=None):
        """Starts a process that runs beside the run, with its output in `log_path` or
        discarded; it is stopped at the end of the run at the latest."""
        log_file = open(log_path, "wb") if log_path else subprocess.DEVNULL
        try:
            proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=log_file,
                                    stderr=log_file)
        finally:
            if log_path:
                log_file.close()
        self.started.append(proc)
        return proc

    def start_companion(self, log_path, env):
        """Starts the release companion headless and waits until its log says it listens."""
        need_port_free()
        proc = self.start([self.release.companion, "-headless"], log_path, dict(os.environ, **env))

        def listening():
            with open(log_path, "rb") as f:
                return READY_TEXT in f.read()

        if not wait_until(10, listening):
            die("the companion did not start: " + read_text(log_path))
        return proc

    def stop(self, proc):
        stop_process(proc)
        self.started.remove(proc)

    def close(self):
        for proc in reversed(self.started):
            stop_process(proc)
        self.started = []
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""
