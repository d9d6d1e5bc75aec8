"""The file import (`bench/run import`):
 10. POST /files/import of a 256 MiB file streamed over loopback, against `dd` writing as many
     bytes with fsync into the same folder, and the companion's peak resident memory growth
     during the upload (bench/import_upload.py), IMPORT_ROUNDS (3) rounds."""

import os

from .results import ratio, run_helper
from .run import log, need_port_free
from .settings import number

PACKAGES = []
IMPORT_ROUNDS = number("IMPORT_ROUNDS", 3)
# Targets.
MIN_IMPORT_TO_DD = 0.5
MAX_IMPORT_RSS_GROWTH_KIB = 16384


def measure(run):
    need_port_free()
    log("bench: import of a 256 MiB file against dd with fsync, %d rounds" % IMPORT_ROUNDS)
    return run_helper(["python3", os.path.join(run.bench_dir, "import_upload.py"), run.release.companion,
                       str(IMPORT_ROUNDS)])


def report(i, verdict):
    import_ratio = ratio(i["import_mb_s"], i["dd_mb_s"], 2)
    rate_verdict = verdict(float(import_ratio) >= MIN_IMPORT_TO_DD)
    rss_verdict = verdict.below(i["rss_growth_kib"], MAX_IMPORT_RSS_GROWTH_KIB)
    return f"""\
import, 256 MiB         {i['import_mb_s']} MiB/s ({i['import_s']} s, median of {IMPORT_ROUNDS}); dd with fsync {i['dd_mb_s']} MiB/s ({i['dd_s']} s)
import / dd             {import_ratio} (target >= {MIN_IMPORT_TO_DD})  {rate_verdict}
import memory           peak resident growth {i['rss_growth_kib']} KiB during an upload (target < {MAX_IMPORT_RSS_GROWTH_KIB} KiB)  {rss_verdict}"""
