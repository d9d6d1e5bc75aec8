"""The figures of a run: the "RESULT key=value ..." line each helper prints last, and the
arithmetic and verdicts of the summary."""

import os
import subprocess
import sys

from .run import die, finish, interrupt


class Figures(dict):
    """A helper's figures by key, as the text it printed."""

    def __init__(self, pairs, source):
        super().__init__(pairs)
        self.source = source

    def __missing__(self, key):
        die("no figure '%s' from %s" % (key, self.source))

    def num(self, key):
        return float(self[key])

    def int(self, key):
        return int(self[key])


def parse_result(output, source):
    """The figures of the last RESULT line of `output`."""
    lines = [line for line in output.splitlines() if line.startswith("RESULT ")]
    if not lines:
        die("no figures from %s: %s" % (source, output))
    return Figures((pair.split("=", 1) for pair in lines[-1].split()[1:]), source)


def run_helper(command, env=None, echo=True):
    """Runs a benchmark helper with its output copied to stderr as it comes (unless `echo` is
    false); returns the figures of its RESULT line."""
    sys.stderr.flush()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True)
    what = " ".join(os.path.basename(part) for part in command[:2])
    lines = []
    try:
        for line in proc.stdout:
            lines.append(line)
            if echo:
                sys.stderr.write(line)
                sys.stderr.flush()
    except BaseException:
        interrupt(proc)
        raise
    finish(proc, what)
    return parse_result("".join(lines), what)


def median(values):
    """The median of numbers given as text: the middle one as written, or the mean of the two
    middle ones."""
    ordered = sorted(values, key=float)
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    mean = (float(ordered[middle - 1]) + float(ordered[middle])) / 2
    return "%d" % mean if mean == int(mean) else "%.6g" % mean


def ratio(a, b, places, otherwise=0):
    """a / b with `places` decimals, or `otherwise` when b is not positive."""
    return "%.*f" % (places, float(a) / float(b) if float(b) > 0 else otherwise)


def div(a, b):
    """Integer division that rounds towards zero."""
    q = abs(int(a)) // abs(int(b))
    return q if (int(a) < 0) == (int(b) < 0) else -q


class Verdicts:
    """Words each check PASS or FAIL and remembers whether any failed."""

    def __init__(self):
        self.failed = False

    def __call__(self, ok):
        if ok:
            return "PASS"
        self.failed = True
        return "FAIL"

    def below(self, a, b):
        return self(float(a) < float(b))
