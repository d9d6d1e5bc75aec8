"""The service side (`bench/run service`):
  8. sessionAllowed checks per second on one core, for a valid media token and for garbage
     tokens (google-benchmark, bench/session_bench.cpp);
  9. GET /inventory of a companion holding an INVENTORY_TRACKS (100,000)-track library
     (bench/inventory.py), INVENTORY_RUNS (5) times: time to the last byte, and the
     companion's peak extra resident memory during the request against the size of the reply;
 10. a paired companion holding OUTAGE_TRACKS (100,000) tracks with an upload pending and a
     scan under matching, while its service answers 503 to everything for OUTAGE_SECONDS (600)
     (bench/outage.py): bytes written to the configuration folder (target: less than one state
     file), requests sent to the service, and the companion's CPU time."""

import json
import os

from .results import Figures, run_helper
from .run import call, log, need_port_free
from .settings import number

PACKAGES = ["python3"]
INVENTORY_TRACKS = number("INVENTORY_TRACKS", 100000)
INVENTORY_RUNS = number("INVENTORY_RUNS", 5)
OUTAGE_TRACKS = number("OUTAGE_TRACKS", 100000)
OUTAGE_SECONDS = number("OUTAGE_SECONDS", 600)
OUTAGE_SETTLE_SECONDS = number("OUTAGE_SETTLE_SECONDS", 60)
# Targets.
MIN_SESSION_CHECKS_PER_S = 500000
MAX_INVENTORY_MS = 500
MAX_INVENTORY_MEMORY_RATIO = 2


def measure(run):
    log("bench: sessionAllowed on one core")
    out = run.path("session.json")
    call([run.release.bench("session_bench"), "--benchmark_out=" + out, "--benchmark_out_format=json"])
    with open(out) as f:
        rates = {b["name"]: b["items_per_second"] for b in json.load(f)["benchmarks"]}
    session = Figures({"valid_per_s": "%.0f" % rates["ValidMediaToken"],
                       "garbage_per_s": "%.0f" % rates["GarbageTokens"]}, "session_bench")

    log("bench: GET /inventory of a %d-track library, %d runs" % (INVENTORY_TRACKS, INVENTORY_RUNS))
    need_port_free()
    inventory = run_helper(["python3", os.path.join(run.bench_dir, "inventory.py"), run.release.companion,
                            run.release.bench("inventory_bench"), str(INVENTORY_TRACKS), str(INVENTORY_RUNS)])

    log("bench: a %d-track companion with its service down for %d s" % (OUTAGE_TRACKS, OUTAGE_SECONDS))
    need_port_free()
    outage = run_helper(["python3", os.path.join(run.bench_dir, "outage.py"), run.release.companion,
                         str(OUTAGE_TRACKS), str(OUTAGE_SECONDS), str(OUTAGE_SETTLE_SECONDS)])
    return {"session": session, "inventory": inventory, "outage": outage}


def report(f, verdict):
    session, inventory, outage = f["session"], f["inventory"], f["outage"]
    memory_ratio = "%.2f" % (inventory.num("extra_kib") * 1024 / inventory.num("reply_bytes"))
    valid_verdict = verdict(session.num("valid_per_s") > MIN_SESSION_CHECKS_PER_S)
    garbage_verdict = verdict(session.num("garbage_per_s") > MIN_SESSION_CHECKS_PER_S)
    time_verdict = verdict.below(inventory["ms"], MAX_INVENTORY_MS)
    memory_verdict = verdict.below(memory_ratio, MAX_INVENTORY_MEMORY_RATIO)
    outage_verdict = verdict(outage.int("written_bytes") < outage.int("state_bytes"))
    outage_cpu_per_min = "%.2f" % (60 * outage.num("cpu_s") / outage.num("window_s"))
    return f"""\
session, valid media    {session['valid_per_s']} checks/s on one core (target > {MIN_SESSION_CHECKS_PER_S})  {valid_verdict}
session, garbage        {session['garbage_per_s']} checks/s on one core (target > {MIN_SESSION_CHECKS_PER_S})  {garbage_verdict}
GET /inventory, {INVENTORY_TRACKS} {inventory['ms']} ms to the last byte, median of {INVENTORY_RUNS} (max {inventory['max_ms']} ms; target < {MAX_INVENTORY_MS} ms)  {time_verdict}
inventory memory        +{inventory['extra_kib']} KiB peak resident during the request for a {inventory['reply_bytes']}-byte reply: {memory_ratio} x (target < {MAX_INVENTORY_MEMORY_RATIO} x)  {memory_verdict}
inventory reply alone   {inventory['reply_ms']} ms, +{inventory['reply_extra_kib']} KiB peak resident: the handler alone in process, without the background work of a running companion
service down, {OUTAGE_TRACKS} {outage['window_s']} s: {outage['written_bytes']} bytes written to the configuration folder in {outage['replacements']} file replacements (target < one state file of {outage['state_bytes']} bytes)  {outage_verdict}
  requests sent         {outage['requests']}: {outage['scan_requests']} scan, {outage['matching_requests']} matching, {outage['heartbeat_requests']} heartbeat; {outage['body_bytes']} bytes of bodies
  companion CPU         {outage['cpu_s']} s, {outage_cpu_per_min} s per minute"""
