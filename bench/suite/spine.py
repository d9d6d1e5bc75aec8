"""The process spine (`bench/run spine`):
  1. start-up: spawn -> "listening on" logged, median over STARTUP_RUNS (20) runs with fresh
     configurations (bench/startup.py);
  2. GET /health throughput with wrk, against the companion and, in the same run, against a
     private nginx serving a static file of the same size (the reference rate);
  3. idle: resident memory once listening, and CPU used over IDLE_SECONDS (10) of idling,
     headless and with the status item and its menu on a private session bus (bench/idle.py)."""

import os

from proc_stats import status_kib

from . import fetch
from .nginx import start_nginx
from .results import ratio, run_helper
from .run import die, free_port, log, need_port_free
from .settings import number, text
from .wrk import run_wrk, errors

PACKAGES = ["wrk", "nginx", "python3"]
STARTUP_RUNS = number("STARTUP_RUNS", 20)
IDLE_SECONDS = text("IDLE_SECONDS", 10)
# Targets.
MIN_RATIO = 0.5
MAX_IDLE_CPU_PCT = 1.0


def measure(run):
    companion = run.release.companion
    need_port_free()
    log("bench: start-up, %d runs" % STARTUP_RUNS)
    startup = run_helper(["python3", os.path.join(run.bench_dir, "startup.py"), companion, str(STARTUP_RUNS)])

    log("bench: GET /health with wrk against the companion")
    os.makedirs(run.path("companion-config"))
    proc = run.start_companion(run.path("companion.log"), {"XDG_CONFIG_HOME": run.path("companion-config")})
    headers = ["%s: %s" % pair for pair in fetch.GATE.items()]
    try:
        body = fetch.get(fetch.COMPANION + "/health", fetch.GATE)[1]
    except OSError:
        die("GET /health on the companion failed")
    www = run.path("nginx", "www")
    os.makedirs(www)
    with open(os.path.join(www, "health"), "wb") as f:
        f.write(body)
    on_companion = run_wrk(run, fetch.COMPANION + "/health", headers)
    rss_after_kib = status_kib(proc.pid, "VmRSS")
    run.stop(proc)

    log("bench: the same with wrk against nginx serving a %d-byte static file" % len(body))
    port = free_port()
    url = "http://127.0.0.1:%d/health" % port
    nginx = start_nginx(run, run.path("nginx"), port, www, "application/json", ready_url=url)
    served = len(fetch.get(url)[1])
    if served != len(body):
        die("nginx serves %d bytes, not %d" % (served, len(body)))
    on_nginx = run_wrk(run, url)
    run.stop(nginx)

    log("bench: idle for %s s" % IDLE_SECONDS)
    idle_py = os.path.join(run.bench_dir, "idle.py")
    idle = run_helper(["python3", idle_py, companion, IDLE_SECONDS])
    log("bench: idle for %s s with the status item and its menu" % IDLE_SECONDS)
    idle_menu = run_helper(["python3", idle_py, companion, IDLE_SECONDS, "menu"])
    return {"startup": startup, "companion": on_companion, "nginx": on_nginx, "idle": idle,
            "idle_menu": idle_menu, "rss_after_kib": rss_after_kib, "body_bytes": len(body)}


def report(f, verdict):
    startup, companion, nginx, idle, idle_menu = (f[k] for k in ("startup", "companion", "nginx", "idle", "idle_menu"))
    companion_errors, nginx_errors = errors(companion), errors(nginx)
    rate = ratio(companion["rps"], nginx["rps"], 2)
    startup_verdict = verdict(startup.int("bad_exits") == 0)
    ratio_verdict = verdict(float(rate) >= MIN_RATIO and companion_errors == 0)
    idle_verdict = verdict(idle.num("idle_cpu_pct") < MAX_IDLE_CPU_PCT)
    idle_menu_verdict = verdict(idle_menu.num("idle_cpu_pct") < MAX_IDLE_CPU_PCT and idle_menu.num("idle_exit") == 0)
    return f"""\
start-up to listening   median {startup['startup_median_ms']} ms over {STARTUP_RUNS} runs (min {startup['startup_min_ms']}, max {startup['startup_max_ms']}; /bin/true takes {startup['spawn_floor_ms']}); {startup['bad_exits']} runs without exit 0 on SIGTERM  {startup_verdict}
GET /health companion   {companion['rps']} req/s, p50 {companion['p50_us']} us, p99 {companion['p99_us']} us, {companion_errors} errors ({companion['requests']} requests; RSS {f['rss_after_kib'] // 1024} MiB after the run)
GET /health nginx       {nginx['rps']} req/s, p50 {nginx['p50_us']} us, p99 {nginx['p99_us']} us, {nginx_errors} errors (same {f['body_bytes']}-byte body)
companion / nginx       {rate} (target >= {MIN_RATIO} with no error replies)  {ratio_verdict}
resident memory         {idle.int('rss_start_kib') // 1024} MiB after start ({idle['rss_start_kib']} KiB), {idle['rss_idle_kib']} KiB after {IDLE_SECONDS} s idle
CPU while idle          {idle['idle_cpu_pct']} % of one core over {IDLE_SECONDS} s (target < {MAX_IDLE_CPU_PCT} %)  {idle_verdict}
idle with the menu      {idle_menu['idle_cpu_pct']} % of one core over {IDLE_SECONDS} s, redrawn every second on a private session bus (target < {MAX_IDLE_CPU_PCT} % and exit status 0 on SIGTERM: {idle_menu['idle_exit']})  {idle_menu_verdict}"""
