"""Audio serving (`bench/run serving`), on a paired companion and a private nginx serving the
same folder on another loopback port, both running, measured one after the other with wrk
(WRK_SECONDS each):
 11. whole-file throughput of a 5 MB track;
 12. requests/s of "Range: bytes=0-1" on a 50 MB track."""

import os
import time

from . import fetch
from .nginx import start_nginx
from .results import ratio, run_helper
from .run import die, free_port, log, read_text, wait_until
from .wrk import errors, run_wrk

PACKAGES = ["wrk", "nginx", "python3"]
# Target, against nginx.
MIN_SERVING_RATIO = 0.8
RANGE = {"Range": "bytes=0-1"}
NAMES = ["whole_companion", "whole_nginx", "range_companion", "range_nginx"]


def random_file(path, size):
    with open(path, "wb") as f:
        for offset in range(0, size, 1 << 20):
            f.write(os.urandom(min(1 << 20, size - offset)))


def check_serves(url, headers, status, expected, what):
    """Both servers must serve the same bytes before anything is timed."""
    try:
        got = fetch.get(url, headers)
    except OSError:
        got = None
    if got != (status, expected):
        die(what)


def measure(run):
    folder = run.path("serving")
    music = os.path.join(folder, "music")
    os.makedirs(music)
    os.makedirs(os.path.join(folder, "nginx"))
    log("bench: serving: a 5 MB and a 50 MB track")
    track_5, track_50 = os.path.join(music, "track-5mb.mp3"), os.path.join(music, "track-50mb.mp3")
    random_file(track_5, 5000000)
    random_file(track_50, 50000000)
    # Settled files: the start-up scan takes them at once.
    an_hour_ago = time.time() - 3600
    for track in (track_5, track_50):
        os.utime(track, (an_hour_ago, an_hour_ago))
    config = os.path.join(folder, "config")
    home = run_helper(["python3", os.path.join(run.bench_dir, "serving_home.py"), config, music,
                       "track-5mb.mp3", "track-50mb.mp3"], echo=False)

    companion_log = os.path.join(folder, "companion.log")
    companion = run.start_companion(companion_log, {"XDG_CONFIG_HOME": config, "QUILLMERE_CREDENTIAL_STORE": "file"})

    def inventory_lists_both():
        try:
            inventory = fetch.get(fetch.COMPANION + "/inventory",
                                  dict(fetch.GATE, **{"X-Quillmere-Session": home["library_token"]}))[1].decode()
        except OSError:
            return False
        return home["ref_0"] in inventory and home["ref_1"] in inventory

    if not wait_until(60, inventory_lists_both):
        die("the companion's inventory lacks the tracks: " + read_text(companion_log))

    port = free_port()
    nginx_5 = "http://127.0.0.1:%d/track-5mb.mp3" % port
    nginx_50 = "http://127.0.0.1:%d/track-50mb.mp3" % port
    nginx = start_nginx(run, os.path.join(folder, "nginx"), port, music, "audio/mpeg", sendfile=True,
                        ready_url=nginx_5)

    audio_5 = fetch.COMPANION + "/audio/" + home["ref_0"]
    audio_50 = fetch.COMPANION + "/audio/" + home["ref_1"]
    media_5 = dict(fetch.GATE, **{"X-Quillmere-Session": home["token_0"]})
    media_50 = dict(fetch.GATE, **{"X-Quillmere-Session": home["token_1"]})
    with open(track_5, "rb") as f:
        whole = f.read()
    check_serves(audio_5, media_5, 200, whole, "the companion does not serve the 5 MB track whole")
    check_serves(nginx_5, {}, 200, whole, "nginx does not serve the 5 MB track whole")
    with open(track_50, "rb") as f:
        first_two = f.read(2)
    check_serves(audio_50, dict(media_50, **RANGE), 206, first_two,
                 "the companion does not answer the range with 206 and its two bytes")
    check_serves(nginx_50, RANGE, 206, first_two, "nginx does not answer the range with 206 and its two bytes")

    def header_lines(headers):
        return ["%s: %s" % pair for pair in headers.items()]

    log("bench: serving: GET of the whole 5 MB track, companion then nginx")
    figures = {"whole_companion": run_wrk(run, audio_5, header_lines(media_5)),
               "whole_nginx": run_wrk(run, nginx_5)}
    log("bench: serving: Range: bytes=0-1 of the 50 MB track, companion then nginx")
    figures["range_companion"] = run_wrk(run, audio_50, header_lines(dict(media_50, **RANGE)))
    figures["range_nginx"] = run_wrk(run, nginx_50, header_lines(RANGE))
    run.stop(nginx)
    run.stop(companion)
    return figures


def report(f, verdict):
    e = {name: errors(f[name]) for name in NAMES}
    wc, wn, rc, rn = (f[name] for name in NAMES)
    whole_mb_s = "%.0f" % (wc.num("rps") * 5)
    nginx_mb_s = "%.0f" % (wn.num("rps") * 5)
    ratio_whole = ratio(wc["rps"], wn["rps"], 2)
    ratio_range = ratio(rc["rps"], rn["rps"], 2)
    whole_verdict = verdict(float(ratio_whole) >= MIN_SERVING_RATIO and e["whole_companion"] == 0)
    range_verdict = verdict(float(ratio_range) >= MIN_SERVING_RATIO and e["range_companion"] == 0)
    return f"""\
5 MB track, companion   {wc['rps']} req/s = {whole_mb_s} MB/s, p50 {wc['p50_us']} us, p99 {wc['p99_us']} us, {e['whole_companion']} errors
5 MB track, nginx       {wn['rps']} req/s = {nginx_mb_s} MB/s, p50 {wn['p50_us']} us, p99 {wn['p99_us']} us, {e['whole_nginx']} errors
whole file / nginx      {ratio_whole} (target >= {MIN_SERVING_RATIO} with no error replies)  {whole_verdict}
bytes=0-1, companion    {rc['rps']} req/s, p50 {rc['p50_us']} us, p99 {rc['p99_us']} us, {e['range_companion']} errors (50 MB track)
bytes=0-1, nginx        {rn['rps']} req/s, p50 {rn['p50_us']} us, p99 {rn['p99_us']} us, {e['range_nginx']} errors
range / nginx           {ratio_range} (target >= {MIN_SERVING_RATIO} with no error replies)  {range_verdict}"""
