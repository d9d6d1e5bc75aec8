"""The web app with a large library, in a real headless Chromium: a companion restored from
the saved state of TRACKS tracks (tests/helpers/web_library_fixture.cpp, every file a hard
link of one short track), paired through the page with the stand-in service, which receives
the whole upload. Measures, over RUNS page loads of /home:

- the time from the navigation to the first rows shown (the page's "library-rows" mark);
- the time to apply a search (the input event's handling, up to the next frame);
- the page's JS heap once the library is shown (CDP Runtime.getHeapUsage);
- during five polls with nothing changed: the longest task of the main thread seen by a
  PerformanceObserver (it reports tasks of 50 ms and more) and the longest gap between two
  animation frames;
- the stand-in's resident memory (VmRSS, and its peak VmHWM) once it holds the upload.

Prints the figures and one "RESULT key=value..." line.

    web_app.py COMPANION STANDIN FIXTURE WORKDIR TRACKS RUNS"""

import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
import web_app_test as app  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from proc_stats import status_kib  # noqa: E402


class Args:
    def __init__(self, companion, standin):
        self.companion = companion
        self.standin = standin


def upload_done(tracks):
    state = app.standin_call("/standin/state")
    return any(s["phase"] == "complete" and s["received"] == tracks for s in state["scans"])


def matching_done(account):
    songs = app.standin_call(f"/standin/songs?accountId={account}&after=0")["songs"]
    return "pending" not in songs.values()


def settled():
    """Whether the companion's task stays ready, on the same scan, for five seconds."""
    def scan():
        task = app.companion_health()["task"]
        return task["phase"], task["scanId"], task["lastScan"]
    first = scan()
    for _ in range(5):
        time.sleep(1)
        if first[0] != "ready" or scan() != first:
            return False
    return True


PAGE_FIGURES = """
const done = arguments[arguments.length - 1];
(async () => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const rows = performance.getEntriesByName('library-rows')[0].startTime;
  // A search, from the input event to the next frame.
  const input = document.getElementById('search');
  await frame();
  const t0 = performance.now();
  input.value = arguments[0];
  input.dispatchEvent(new Event('input'));
  const handled = performance.now() - t0;
  await frame();
  const painted = performance.now() - t0;
  const found = document.querySelectorAll('#tracks tbody tr[data-track]').length;
  input.value = '';
  input.dispatchEvent(new Event('input'));
  // Five polls with nothing changed.
  const longTasks = [];
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longTasks.push(e.duration);
  });
  observer.observe({ type: 'longtask' });
  const start = Number(document.body.dataset.polls);
  let last = performance.now(), gap = 0;
  while (Number(document.body.dataset.polls) < start + 5) {
    await frame();
    const now = performance.now();
    gap = Math.max(gap, now - last);
    last = now;
  }
  observer.disconnect();
  done({ rows, handled, painted, found, longTasks, gap,
         loads: Number(document.body.dataset.libraryLoads) });
})().catch((e) => done({ error: String(e) }));
"""


def main():
    companion, standin, fixture, workdir, tracks, runs = sys.argv[1:7]
    tracks, runs = int(tracks), int(runs)
    work = tempfile.mkdtemp(prefix="web-app-bench-", dir=workdir)
    home = os.path.join(work, "home")
    music = os.path.join(home, "music")
    for folder in (os.path.join(home, "bin"), music):
        os.makedirs(folder)
    processes = driver = None
    try:
        seed = app.make_track(work, "seed.mp3", "Seed", "Nobody", "", 3, False, work)
        made = json.loads(app.subprocess.run([fixture, home, music, seed, str(tracks)],
                                             check=True, stdout=app.subprocess.PIPE).stdout)
        # The stand-in starts beside a companion with an empty home, which then gives way to
        # the one on the library's home.
        empty = os.path.join(work, "empty-home")
        os.makedirs(os.path.join(empty, "bin"))
        processes = app.Processes(Args(companion, standin), empty)
        processes.replace_companion(home)
        standin_pid = [c.pid for n, c in processes.children if n == "standin"][0]
        driver = app.browser(work)
        driver.get(app.ORIGIN + "/local")
        app.wait_for("the connect button", lambda: app.visible(driver, "connect-button"), 30)
        driver.find_element(By.ID, "connect-button").click()
        app.wait_for("pairing", lambda: app.visible(driver, "connected"), 30)
        started = time.monotonic()
        app.wait_for("the upload of the library", lambda: upload_done(tracks), 600, 1)
        upload_s = time.monotonic() - started
        # Pairing asks for a scan that may commit after the upload of the start-up scan's
        # inventory; a page opened before it would load the library twice.
        app.wait_for("the companion to settle", settled, 600, 0)
        # Matching moves every song from pending to its state over the companion's next checks;
        # the polls measured below must have nothing to change.
        account = app.companion_health()["accountId"]
        app.wait_for("the matching of every song", lambda: matching_done(account), 600, 2)
        health = app.companion_health()
        token = app.standin_call("/standin/sessions", {"accountId": health["accountId"],
                                                       "deviceId": health["deviceId"]})["token"]
        req = urllib.request.Request(app.COMPANION + "/inventory",
                                     headers={"Origin": app.ORIGIN, "X-Quillmere-Session": token})
        with urllib.request.urlopen(req, timeout=120) as r:
            inventory_bytes = len(r.read())
        results = []
        for run in range(1, runs + 1):
            driver.get(app.ORIGIN + "/home")
            app.wait_for("the first rows", lambda: app.rows(driver), 120, 0.1)
            app.wait_polls(driver, 1)
            # The first matching states of the whole library are part of the load.
            app.wait_for("the matching states", lambda: driver.find_element(
                By.TAG_NAME, "body").get_attribute("data-state-loads"), 60)
            heap = driver.execute_cdp_cmd("Runtime.getHeapUsage", {})
            figures = driver.execute_async_script(PAGE_FIGURES, made["title"].lower())
            app.check("error" not in figures and figures["found"] == 1 and figures["loads"] == 1,
                      f"run {run}: {figures}")
            figures["heap_mib"] = heap["usedSize"] / 1048576
            print(f"  run {run}: first rows {figures['rows']:.0f} ms, search {figures['handled']:.1f} ms"
                  f" ({figures['painted']:.1f} ms to the frame), heap {figures['heap_mib']:.0f} MiB,"
                  f" long tasks in 5 polls {[round(t) for t in figures['longTasks']]},"
                  f" longest frame gap {figures['gap']:.0f} ms", flush=True)
            results.append(figures)
        rss, hwm = status_kib(standin_pid, "VmRSS"), status_kib(standin_pid, "VmHWM")
        print(f"  stand-in: {rss // 1024} MiB resident (peak {hwm // 1024} MiB) holding the"
              f" upload of {tracks} tracks, received in {upload_s:.0f} s; the inventory's JSON is"
              f" {inventory_bytes // 1048576} MiB")
        longest = max((max(r["longTasks"], default=0) for r in results), default=0)
        print("RESULT first_rows_ms=%.0f search_ms=%.1f search_frame_ms=%.1f heap_mib=%.0f"
              " poll_long_task_ms=%.0f poll_long_tasks=%d poll_frame_gap_ms=%.0f"
              " standin_rss_mib=%d standin_hwm_mib=%d inventory_mib=%d tracks=%d runs=%d"
              % (statistics.median(r["rows"] for r in results),
                 statistics.median(r["handled"] for r in results),
                 statistics.median(r["painted"] for r in results),
                 statistics.median(r["heap_mib"] for r in results), longest,
                 sum(len(r["longTasks"]) for r in results),
                 max(r["gap"] for r in results), rss // 1024, hwm // 1024,
                 inventory_bytes // 1048576, tracks, runs))
    finally:
        if driver:
            driver.quit()
        if processes:
            processes.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
