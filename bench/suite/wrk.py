"""HTTP load with wrk: two threads, ten connections, WRK_SECONDS long, with the latency
summary that wrk_summary.lua prints as a RESULT line."""

import os
import subprocess
import sys

from .results import parse_result
from .run import finish, interrupt
from .settings import text

SECONDS = text("WRK_SECONDS", 10)


def run_wrk(run, url, headers=()):
    """Loads `url`; wrk's report goes to stderr, indented; returns its figures."""
    command = ["wrk", "-t2", "-c10", "-d%ss" % SECONDS, "--latency",
               "-s", os.path.join(run.bench_dir, "wrk_summary.lua")]
    for header in headers:
        command += ["-H", header]
    proc = subprocess.Popen(command + [url], stdout=subprocess.PIPE, text=True)
    try:
        output = proc.communicate()[0]
    except BaseException:
        interrupt(proc)
        raise
    finish(proc, "wrk")
    for line in output.splitlines():
        if not line.startswith("RESULT "):
            print("  " + line, file=sys.stderr)
    sys.stderr.flush()
    return parse_result(output, "wrk " + url)


def errors(figures):
    """Every failed request: connection, read and write errors, error replies and timeouts."""
    return sum(figures.int(key) for key in
               ("connect_errors", "read_errors", "write_errors", "status_errors", "timeouts"))
