"""The background work (`bench/run background`), against the stand-in service:
 13. a paired companion watching a library of BACKGROUND_FILES (100,000) audio files in
     BACKGROUND_FOLDERS (10,000) folders with nothing changing, for BACKGROUND_IDLE_SECONDS
     (120): CPU seconds per minute, with the shares of the "reconcile" scans and of the watch
     resynchronisations (each measured alone by background_bench on the state the companion
     saved, BACKGROUND_RUNS times), resident memory, and the cost of one resynchronisation;
     then a copy of BACKGROUND_COPY_FILES (1,000) new files: time until they are in the
     inventory and uploaded (bench/background.py);
 14. the first scan of RESTART_FILES (2,000) tagged files with the real ffprobe, from start to
     commit, against a restart after a quit once half of them were read
     (bench/interrupted_scan.py): the restart's time as a share of the uninterrupted scan's,
     and the time the quit took."""

import os
import shutil

from .results import run_helper
from .run import call, log, need_port_free
from .settings import number

PACKAGES = ["ffmpeg", "python3"]
BACKGROUND_FILES = number("BACKGROUND_FILES", 100000)
BACKGROUND_FOLDERS = number("BACKGROUND_FOLDERS", 10000)
BACKGROUND_OTHER_FILES = number("BACKGROUND_OTHER_FILES", 20000)
BACKGROUND_IDLE_SECONDS = number("BACKGROUND_IDLE_SECONDS", 120)
BACKGROUND_COPY_FILES = number("BACKGROUND_COPY_FILES", 1000)
BACKGROUND_RUNS = number("BACKGROUND_RUNS", 7)
RESTART_FILES = number("RESTART_FILES", 2000)
# Targets.
MAX_BACKGROUND_CPU_S_PER_MIN = 1.5
MAX_RESTART_PCT = 55


def measure(run):
    need_port_free()
    scan_bench = run.release.bench("library_scan_bench")
    no_probe_bin = run.path("no-probe-bin")
    folder = run.path("background")
    os.makedirs(no_probe_bin, exist_ok=True)
    os.makedirs(folder)
    log("bench: making %d audio files (hard links) in %d folders, and %d other files"
        % (BACKGROUND_FILES, BACKGROUND_FOLDERS, BACKGROUND_OTHER_FILES))
    library = os.path.join(folder, "library")
    call([scan_bench, "make", library, os.path.join(folder, "seeds"), str(BACKGROUND_FILES),
          str(BACKGROUND_FOLDERS), str(BACKGROUND_OTHER_FILES), "links"])
    background = run_helper(["python3", os.path.join(run.bench_dir, "background.py"), run.release.companion,
                             run.release.standin, library, folder, no_probe_bin, str(BACKGROUND_FILES),
                             str(BACKGROUND_IDLE_SECONDS), str(BACKGROUND_COPY_FILES)])
    log("bench: reconcile and watch resynchronisation alone, %d runs each" % BACKGROUND_RUNS)
    periodic = run_helper([run.release.bench("background_bench"), "measure", background["config"],
                           str(BACKGROUND_RUNS)])
    shutil.rmtree(folder)

    log("bench: making %d tagged audio files (copies) for a first scan with ffprobe" % RESTART_FILES)
    folder = run.path("restart")
    library = os.path.join(folder, "library")
    call([scan_bench, "make", library, os.path.join(folder, "seeds"), str(RESTART_FILES),
          str(RESTART_FILES // 10), "0", "copies"])
    need_port_free()
    restart = run_helper(["python3", os.path.join(run.bench_dir, "interrupted_scan.py"), run.release.companion,
                          library, folder])
    shutil.rmtree(folder)
    return {"background": background, "periodic": periodic, "restart": restart}


def report(f, verdict):
    b, p, r = f["background"], f["periodic"], f["restart"]
    # A minute holds two "reconcile" scans and six resynchronisations.
    reconcile_per_min = "%.3f" % (2 * p.num("reconcile_cpu_ms") / 1000)
    resync_per_min = "%.3f" % (6 * p.num("resync_cpu_ms") / 1000)
    per_min = b.num("cpu_s_per_min")
    reconcile_share = "%.0f" % (100 * float(reconcile_per_min) / per_min if per_min > 0 else 0)
    resync_share = "%.0f" % (100 * float(resync_per_min) / per_min if per_min > 0 else 0)
    cpu_verdict = verdict.below(b["cpu_s_per_min"], MAX_BACKGROUND_CPU_S_PER_MIN)
    copy_verdict = verdict(b.int("copied") == BACKGROUND_COPY_FILES and b.int("exit_status") == 0)
    restart_verdict = verdict(r.num("restart_pct") <= MAX_RESTART_PCT and r.num("full_status") == 0
                              and r.num("quit_status") == 0 and r.num("restart_status") == 0)
    return f"""\
background, unchanged   {b['files']} audio files in {BACKGROUND_FOLDERS} folders for {b['idle_s']} s: {b['idle_cpu_s']} s of CPU, {b['cpu_s_per_min']} s per minute (target < {MAX_BACKGROUND_CPU_S_PER_MIN} s)  {cpu_verdict}
  reconcile share       {reconcile_per_min} s per minute (2 x {p['reconcile_cpu_ms']} ms of CPU, median of {p['runs']}): {reconcile_share} %
  resync share          {resync_per_min} s per minute (6 x {p['resync_cpu_ms']} ms of CPU): {resync_share} %
resynchronisation       {p['watched']} folders watched: {p['resync_ms']} ms ({p['resync_cpu_ms']} ms of CPU) per run; the first, adding every watch, {p['first_resync_ms']} ms
resident memory         {b.int('rss_kib') // 1024} MiB while idle (peak {b.int('hwm_kib') // 1024} MiB); the start-up scan and its upload took {b['first_upload_s']} s
copy of {b['copied']} files     cp {b['copy_s']} s; in the inventory after {b['inventory_s']} s, uploaded after {b['uploaded_s']} s (from the start of the copy); companion exit status {b['exit_status']}  {copy_verdict}
first scan, ffprobe     {r['files']} files: {r['full_s']} s from start to commit; quit after {r['quit_after_s']} s (half read), shutdown {r['shutdown_s']} s
restart after the quit  {r['restart_s']} s from start to commit: {r['restart_pct']} % of the uninterrupted scan (target <= {MAX_RESTART_PCT} %); exit statuses {r['full_status']} {r['quit_status']} {r['restart_status']}  {restart_verdict}"""
