"""bench/run GROUP...: installs what the groups need, builds the release binaries, measures
each group asked for (all when none is named) in a fixed order, then prints every group's
figures against its targets. Exit status: 0 when every target is met, 1 when one is missed,
2 when the run could not measure (the failing helper's own status when one fails), 130 or 143
when interrupted."""

import os
import signal
import subprocess
import sys

from . import background, browser, file_import, scan, serving, service, spine, state
from .packages import ensure_packages
from .release import build
from .results import Verdicts
from .run import Run, Stop, die

GROUPS = {"spine": spine, "state": state, "scan": scan, "service": service, "import": file_import,
          "serving": serving, "background": background, "browser": browser}


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        return run_groups(root, argv)
    except Stop as stop:
        print(stop, file=sys.stderr)
        return stop.status
    except subprocess.CalledProcessError as failed:
        return failed.returncode if failed.returncode > 0 else 128 - failed.returncode
    except KeyboardInterrupt:
        return 130


def run_groups(root, names):
    for name in names:
        if name not in GROUPS:
            die("unknown group '%s' (%s)" % (name, " ".join(GROUPS)))
    wanted = [name for name in GROUPS if name in names or not names]
    for name in wanted:
        ensure_packages(GROUPS[name].PACKAGES)
    release = build(root)
    with Run(root, release) as run:
        figures = {name: GROUPS[name].measure(run) for name in wanted}

    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print("\n== Quillmere companion benchmarks (%d cores, load average %s at the end) =="
          % (len(os.sched_getaffinity(0)), load))
    verdict = Verdicts()
    for name in wanted:
        print(GROUPS[name].report(figures[name], verdict))
    return 1 if verdict.failed else 0
