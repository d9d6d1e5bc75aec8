"""The engine state (`bench/run state`):
  4. persistState and restoreState of synthetic 10,000- and 100,000-track states (wall time,
     file size, longest wait for `mu`, peak memory of a restore), beside python3's json module
     parsing the same file (bench/engine_state_bench.cpp), STATE_RUNS (5) runs per size."""

from .results import run_helper
from .run import log
from .settings import number

PACKAGES = []
STATE_RUNS = number("STATE_RUNS", 5)
# Targets, for the engine state of 100,000 tracks.
MAX_RESTORE_MS = 1000
MAX_PERSIST_MS = 1000
MAX_MU_WAIT_MS = 10
MAX_RESTORE_PEAK_MIB = 500


def measure(run):
    log("bench: engine state persist and restore, %d runs per size" % STATE_RUNS)
    return run_helper([run.release.bench("engine_state_bench"), "--runs=%d" % STATE_RUNS])


def report(s, verdict):
    restore_verdict = verdict.below(s["restore_ms_100000"], MAX_RESTORE_MS)
    persist_verdict = verdict.below(s["persist_ms_100000"], MAX_PERSIST_MS)
    mu_verdict = verdict.below(s["mu_wait_ms_100000"], MAX_MU_WAIT_MS)
    peak_verdict = verdict.below(s["restore_peak_mib_100000"], MAX_RESTORE_PEAK_MIB)
    return f"""\
state file, 10k tracks  {s.int('file_bytes_10000') // 1048576} MiB; persist {s['persist_ms_10000']} ms, restore {s['restore_ms_10000']} ms (peak {s['restore_peak_mib_10000']} MiB), python3 json {s['python_ms_10000']} ms (ratio {s['ratio_10000']})
state file, 100k tracks {s.int('file_bytes_100000') // 1048576} MiB; python3 json {s['python_ms_100000']} ms, restore / python {s['ratio_100000']} (CPU time ratio {s['cpu_ratio_100000']})
restore, 100k tracks    {s['restore_ms_100000']} ms median, max {s['restore_max_ms_100000']} ms (target < {MAX_RESTORE_MS} ms)  {restore_verdict}
restore peak, 100k      {s['restore_peak_mib_100000']} MiB resident (target < {MAX_RESTORE_PEAK_MIB} MiB)  {peak_verdict}
persist, 100k tracks    {s['persist_ms_100000']} ms median with fsync, max {s['persist_max_ms_100000']} ms (target < {MAX_PERSIST_MS} ms)  {persist_verdict}
mu wait during persist  {s['mu_wait_ms_100000']} ms longest (target < {MAX_MU_WAIT_MS} ms)  {mu_verdict}"""
