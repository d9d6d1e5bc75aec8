"""The benchmark groups behind bench/run: one module per group (spine, state, scan, service,
file_import, serving, background, browser), each with the packages it needs, its settings and
targets, a measure(run) that returns its figures and a report(figures, verdict) that words them.
The shared parts: run.py (the work folder and every process started, stopped however the run
ends), results.py (helpers' RESULT lines, medians, verdicts), settings.py (environment
variables), packages.py, release.py (the release build), fetch.py (plain GETs for the checks
around the timed runs), wrk.py and nginx.py (the HTTP load and its reference server)."""
