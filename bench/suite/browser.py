"""The web app (`bench/run browser`), in a real headless Chromium against the stand-in service
and a companion restored from the saved state of BROWSER_TRACKS (100,000) tracks
(bench/web_app.py), BROWSER_RUNS (3) page loads:
 15. time from navigating to the library page to its first rows, time to apply a search, the
     page's JS heap, the main thread's longest task during polls with nothing changed, and the
     stand-in's resident memory once it holds the upload of the whole library."""

import os
import subprocess

from .results import ratio, run_helper
from .run import log, need_port_free
from .settings import number

PACKAGES = ["chromium", "chromium-driver", "python3-selenium", "ffmpeg", "iproute2"]
BROWSER_TRACKS = number("BROWSER_TRACKS", 100000)
BROWSER_RUNS = number("BROWSER_RUNS", 3)
# Targets.
MAX_FIRST_ROWS_MS = 2000
MAX_POLL_TASK_MS = 50
MAX_STANDIN_TO_INVENTORY = 2


def measure(run):
    # Selenium comes from Debian's package, for the system's python3.
    command = ["/usr/bin/python3", os.path.join(run.bench_dir, "web_app.py"), run.release.companion,
               run.release.standin, run.release.web_library_fixture, run.work, str(BROWSER_TRACKS),
               str(BROWSER_RUNS)]
    log("bench: the web app with %d tracks, %d page loads" % (BROWSER_TRACKS, BROWSER_RUNS))
    # A private network namespace keeps the stand-in's 8085 and the companion's 41485 off the
    # machine's own loopback where one can be made.
    if subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode == 0:
        return run_helper(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"'] + command)
    need_port_free()
    return run_helper(command)


def report(b, verdict):
    standin_ratio = ratio(b["standin_rss_mib"], b["inventory_mib"], 2)
    first_rows_verdict = verdict.below(b["first_rows_ms"], MAX_FIRST_ROWS_MS)
    poll_task_verdict = verdict(b.num("poll_long_tasks") == 0 or b.num("poll_long_task_ms") < MAX_POLL_TASK_MS)
    standin_verdict = verdict.below(standin_ratio, MAX_STANDIN_TO_INVENTORY)
    return f"""\
web app, first rows     {b['first_rows_ms']} ms from navigation, {b['tracks']} tracks, median of {b['runs']} loads (target < {MAX_FIRST_ROWS_MS} ms)  {first_rows_verdict}
web app, search         {b['search_ms']} ms to apply, {b['search_frame_ms']} ms to the next frame
web app, JS heap        {b['heap_mib']} MiB with the library shown
poll with no change     {b['poll_long_tasks']} long tasks (>= 50 ms) in 5 polls x {b['runs']}, longest {b['poll_long_task_ms']} ms; longest gap between frames {b['poll_frame_gap_ms']} ms (target < {MAX_POLL_TASK_MS} ms)  {poll_task_verdict}
stand-in memory         {b['standin_rss_mib']} MiB resident (peak {b['standin_hwm_mib']} MiB) holding the upload; inventory JSON {b['inventory_mib']} MiB: resident {standin_ratio} x (target < {MAX_STANDIN_TO_INVENTORY} x)  {standin_verdict}"""
