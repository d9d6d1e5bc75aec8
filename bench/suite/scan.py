"""The library scan (`bench/run scan`), on synthetic libraries of real tagged audio
(bench/audio_library.hpp, made by bench/library_scan_bench.cpp):
  5. the "reconcile" scan of an unchanged library of LIBRARY_FILES (100,000) audio files in
     LIBRARY_FOLDERS (10,000) folders (plus LIBRARY_OTHER_FILES, 20,000, other files), against
     `find` listing the same audio files with size and time, interleaved in one process,
     RECONCILE_RUNS (7) rounds; and resident memory per track after its first scan; then the
     first scan of that library with audio properties from the prober, with its readers (one
     per core, or QUILLMERE_SCAN_WORKERS) and with one reader, for the time, the CPU per file
     (the scan's own and the probers') and the scan's resident peak (a prober's own peak is
     that of step 7: a spawned child's ru_maxrss starts from its parent's size at the spawn, so
     RUSAGE_CHILDREN here would report the scan's size when a prober was last replaced);
  6. the first scan of FIRST_SCAN_FILES (2,000) tagged files without ffprobe, against the
     first database update of a private MPD over the same files, FIRST_SCAN_ROUNDS (3) rounds;
     then, as many rounds, the first scan with the prober and MPD's first update each after
     the page cache is dropped (/proc/sys/vm/drop_caches), alternately first: the cold disk;
  7. the first scan with ffprobe against bare ffprobe runs over the same files, per file
     (PROBE_FILES, 200); and the first scan of the files of 6 with audio properties from the
     prober (run in the rounds of 6), against that scan with one ffprobe per file (per file,
     from the files of 7) and against MPD's first update (files per CPU second, the prober's
     included); and one prober's resident memory over PROBER_MEMORY_FILES (100,000) files
     (bench/prober_memory.py).
The tags-only scans run with a PATH that holds no ffprobe; library_scan_bench refuses to run
when it finds one anyway (the fallback paths), and the probe step when it finds none. The load
average is printed beside the figures that a busy machine skews."""

import os
import shutil
import subprocess
import time

from proc_stats import cpu_ticks, ticks_per_second

from .results import Figures, div, median, ratio, run_helper
from .run import call, die, free_port, log, read_text, wait_until
from .settings import number

PACKAGES = ["mpd", "mpc", "ffmpeg", "python3"]
LIBRARY_FILES = number("LIBRARY_FILES", 100000)
LIBRARY_FOLDERS = number("LIBRARY_FOLDERS", 10000)
LIBRARY_OTHER_FILES = number("LIBRARY_OTHER_FILES", 20000)
RECONCILE_RUNS = number("RECONCILE_RUNS", 7)
FIRST_SCAN_FILES = number("FIRST_SCAN_FILES", 2000)
FIRST_SCAN_ROUNDS = number("FIRST_SCAN_ROUNDS", 3)
# Each probe is a process start; 200 files (20 album folders) keep this step to minutes.
PROBE_FILES = number("PROBE_FILES", 200)
PROBER_MEMORY_FILES = number("PROBER_MEMORY_FILES", 100000)
# Targets.
MAX_RECONCILE_TO_FIND = 1.0
MIN_FIRST_SCAN_TO_MPD = 3.0
MIN_PROBER_TO_FFPROBE = 30
MIN_PROBER_TO_MPD = 1.0
MIN_PROBER_TO_MPD_ELAPSED = 1.5
MAX_LARGE_PROBER_S = 40
MAX_READERS_PEAK_GROWTH = 0.20  # the scan's resident peak with its readers over one reader's
MAX_PROBER_PEAK_KIB = 35 * 1024  # what each reader beyond the first may add: one prober
MAX_PROBER_RSS_GROWTH_KIB = 16384
MAX_PROBE_OVERHEAD_PCT = 10
MAX_BYTES_PER_TRACK = 1024

AUDIO_EXTENSIONS = ["mp3", "m4a", "flac", "wav", "aiff", "aif", "ogg", "opus", "wma", "aac", "ape", "alac"]


def find_command(library):
    """The reference: `find` listing the audio files with size and time, run by /bin/sh."""
    names = " -o ".join("-iname '*.%s'" % e for e in AUDIO_EXTENSIONS)
    return ("exec %s '%s' -type f \\( %s \\) -printf '%%s %%T@ %%p\\n' >/dev/null"
            % (shutil.which("find"), library, names))


class Scans:
    """library_scan_bench and the prober, with a PATH that holds no ffprobe."""

    def __init__(self, run):
        self.tool = run.release.bench("library_scan_bench")
        no_probe_bin = run.path("no-probe-bin")
        os.makedirs(no_probe_bin, exist_ok=True)
        self.no_probe = dict(os.environ, PATH=no_probe_bin)
        self.with_prober = dict(self.no_probe, QUILLMERE_PROBE=run.release.prober)

    def make(self, library, seeds, files, folders, others, how):
        call([self.tool, "make", library, seeds, str(files), str(folders), str(others), how])

    def scan(self, library, config, *args, prober=False, readers=None):
        env = dict(self.with_prober if prober else self.no_probe)
        if readers is not None:
            env["QUILLMERE_SCAN_WORKERS"] = str(readers)
        return run_helper([self.tool, "scan", library, config] + list(args), env=env)


def load():
    """The load average of the last minute, to print beside a figure."""
    return "%.2f" % os.getloadavg()[0]


def drop_page_cache():
    """Writes the dirty pages out and empties the page cache: the next reads come from the
    disk. Needs root."""
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError as e:
        die("cannot drop the page cache for the cold rounds (%s); run as root" % e)


def measure(run):
    scans = Scans(run)
    f = {}
    # --- 5. reconcile of an unchanged library, and memory per track ---
    large = run.path("large", "library")
    log("bench: making %d audio files (hard links) in %d folders, and %d other files"
        % (LIBRARY_FILES, LIBRARY_FOLDERS, LIBRARY_OTHER_FILES))
    scans.make(large, run.path("large", "seeds"), LIBRARY_FILES, LIBRARY_FOLDERS, LIBRARY_OTHER_FILES, "links")
    log("bench: first scan of the large library (tags only), then %d rounds of find / walk / reconcile"
        % RECONCILE_RUNS)
    f["large"] = scans.scan(large, run.path("large", "config"), "no-probe", str(RECONCILE_RUNS),
                            find_command(large))
    log("bench: first scan of the large library with audio properties from the prober")
    f["large_prober"] = scans.scan(large, run.path("large", "prober-config"), "prober", prober=True)
    f["large_prober_load"] = load()
    log("bench: the same with one reader")
    f["large_one"] = scans.scan(large, run.path("large", "one-reader-config"), "prober", prober=True,
                                readers=1)
    f["large_one_load"] = load()
    shutil.rmtree(run.path("large"))

    library = run.path("first", "library")
    f["first"] = first_scans(run, scans, library)

    # --- 7. first scan with ffprobe, against bare ffprobe runs ---
    albums = (PROBE_FILES + 9) // 10
    log("bench: first scan with ffprobe against bare ffprobe runs, %d album folders" % albums)
    for album in sorted(album_folders(library))[:albums]:
        target = run.path("probe", "library", album)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        call(["cp", "-al", os.path.join(library, album), target])
    f["probe"] = run_helper([scans.tool, "probe-compare", run.path("probe", "library"), run.path("probe", "config")])
    log("bench: one prober over %d files, its resident memory" % PROBER_MEMORY_FILES)
    f["prober_memory"] = run_helper(["python3", os.path.join(run.bench_dir, "prober_memory.py"),
                                     run.release.prober, library, str(PROBER_MEMORY_FILES)])
    return f


def album_folders(library):
    """The folders two levels below `library` (artist/album), relative to it."""
    return [os.path.join(artist, album) for artist in os.listdir(library)
            if os.path.isdir(os.path.join(library, artist))
            for album in os.listdir(os.path.join(library, artist))
            if os.path.isdir(os.path.join(library, artist, album))]


def first_scans(run, scans, library):
    """6. The first scan without ffprobe, with the prober, and MPD's first database update.
    Each runs FIRST_SCAN_ROUNDS times, alternately, each time from nothing (a fresh
    configuration, a fresh MPD database), and the medians are compared. The verdict uses CPU
    time: MPD updates in a thread of idle priority, which on a busy machine waits for every
    other process, so its elapsed time there says more about the machine's load than about its
    work."""
    log("bench: making %d tagged audio files (copies)" % FIRST_SCAN_FILES)
    scans.make(library, run.path("first", "seeds"), FIRST_SCAN_FILES, FIRST_SCAN_FILES // 10,
               FIRST_SCAN_FILES // 5, "copies")
    times = {"scan": [], "scan_cpu": [], "prober": [], "prober_cpu": [], "mpd": [], "mpd_cpu": [],
             "prober_cold": [], "mpd_cold": []}
    loads = []
    for round in range(1, FIRST_SCAN_ROUNDS + 1):
        log("bench: round %d of %d: first scan of %d files, tags only" % (round, FIRST_SCAN_ROUNDS, FIRST_SCAN_FILES))
        tags = scans.scan(library, run.path("first", "config-%d" % round), "no-probe")
        times["scan"].append(tags["first_s"])
        times["scan_cpu"].append(tags["first_cpu_s"])

        log("bench: round %d of %d: first scan of %d files with the prober" % (round, FIRST_SCAN_ROUNDS, FIRST_SCAN_FILES))
        prober = scans.scan(library, run.path("first", "prober-config-%d" % round), "prober", prober=True)
        times["prober"].append(prober["first_s"])
        times["prober_cpu"].append(prober["first_cpu_s"])

        log("bench: round %d of %d: first database update of a private MPD" % (round, FIRST_SCAN_ROUNDS))
        seconds, cpu_seconds, mpd_songs = mpd_first_update(run, library)
        times["mpd"].append(seconds)
        times["mpd_cpu"].append(cpu_seconds)
        if mpd_songs != tags["files"]:
            die("MPD found %s songs, the scan %s" % (mpd_songs, tags["files"]))
        loads.append(load())

    # The cold disk: each side reads the files after the page cache is emptied, and each round
    # the other side goes first.
    cold_loads = []
    for round in range(1, FIRST_SCAN_ROUNDS + 1):
        def prober_cold():
            log("bench: cold round %d of %d: first scan with the prober" % (round, FIRST_SCAN_ROUNDS))
            drop_page_cache()
            cold = scans.scan(library, run.path("first", "cold-config-%d" % round), "prober", prober=True)
            times["prober_cold"].append(cold["first_s"])

        def mpd_cold():
            log("bench: cold round %d of %d: first database update of a private MPD" % (round, FIRST_SCAN_ROUNDS))
            drop_page_cache()
            seconds, _, songs = mpd_first_update(run, library)
            times["mpd_cold"].append(seconds)
            if songs != tags["files"]:
                die("MPD found %s songs, the scan %s" % (songs, tags["files"]))

        for side in ([prober_cold, mpd_cold] if round % 2 == 1 else [mpd_cold, prober_cold]):
            side()
        cold_loads.append(load())

    m = {key: median(values) for key, values in times.items()}
    tags_files, prober_files = tags.num("files"), prober.num("files")
    mpd_songs = float(mpd_songs)
    return Figures({
        "tags_files": tags["files"], "tags_embedded": tags["embedded"],
        "scan_seconds": m["scan"], "scan_cpu_seconds": m["scan_cpu"],
        "scan_files_per_s": "%.0f" % (tags_files / float(m["scan"])),
        "scan_files_per_cpu_s": "%.0f" % (tags_files / float(m["scan_cpu"])),
        "prober_files": prober["files"],
        "prober_seconds": m["prober"], "prober_cpu_seconds": m["prober_cpu"],
        "prober_files_per_s": "%.0f" % (prober_files / float(m["prober"])),
        "prober_files_per_cpu_s": "%.0f" % (prober_files / float(m["prober_cpu"])),
        "prober_ms_per_file": "%.3f" % (float(m["prober"]) * 1000 / prober_files),
        "prober_cpu_ms_per_file": "%.3f" % (float(m["prober_cpu"]) * 1000 / prober_files),
        "prober_readers": prober["readers"],
        "prober_cold_seconds": m["prober_cold"], "mpd_cold_seconds": m["mpd_cold"],
        "loads": " ".join(loads), "cold_loads": " ".join(cold_loads),
        "mpd_songs": "%d" % mpd_songs,
        "mpd_seconds": m["mpd"], "mpd_cpu_seconds": m["mpd_cpu"],
        "mpd_files_per_s": "%.0f" % (mpd_songs / float(m["mpd"])),
        "mpd_files_per_cpu_s": "%.0f" % (mpd_songs / float(m["mpd_cpu"])),
    }, "the first scans")


def mpd_first_update(run, library):
    """Times a private MPD's first database update of `library`: elapsed seconds, CPU
    seconds (both as text) and the songs it found."""
    folder = run.path("mpd")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "music"))
    port = free_port()
    config = os.path.join(folder, "mpd.conf")
    with open(config, "w") as f:
        f.write(f"""music_directory "{folder}/music"
db_file "{folder}/database"
log_file "{folder}/log"
pid_file "{folder}/pid"
state_file "{folder}/state"
bind_to_address "127.0.0.1"
port "{port}"
auto_update "no"
zeroconf_enabled "no"
audio_output {{
  type "null"
  name "null"
}}
""")

    def mpc(*args):
        return subprocess.run(["mpc", "-p", str(port)] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)

    def idle():
        status = mpc("status")
        return status.returncode == 0 and not any(line.startswith("Updating") for line in status.stdout.splitlines())

    mpd = run.start(["mpd", "--no-daemon", config], os.path.join(folder, "out"))
    if not wait_until(30, idle):
        die("MPD did not start: " + read_text(os.path.join(folder, "out")) + read_text(os.path.join(folder, "log")))
    # MPD starts on an empty music folder (its own first update then finds nothing); the
    # library is moved in afterwards so that the timed update is the one that reads it.
    inside = os.path.join(folder, "music", "library")
    os.rename(library, inside)
    ticks = cpu_ticks(mpd.pid)
    start = time.monotonic()
    call(["mpc", "-q", "-p", str(port), "update", "--wait"])
    seconds = "%.3f" % (time.monotonic() - start)
    cpu_seconds = "%.3f" % ((cpu_ticks(mpd.pid) - ticks) / ticks_per_second())
    stats = mpc("stats").stdout.splitlines()
    songs = next((line.split()[1] for line in stats if line.startswith("Songs:")), "")
    run.stop(mpd)
    os.rename(inside, library)
    return seconds, cpu_seconds, songs


def report(f, verdict):
    large, large_prober, large_one, first, probe, memory = (
        f[k] for k in ("large", "large_prober", "large_one", "first", "probe", "prober_memory"))
    # CPU time decides, for the same reason as with MPD; on an idle machine with the tree in the
    # cache the two ratios agree.
    reconcile_ratio = ratio(large["reconcile_cpu_ms"], large["reference_cpu_ms"], 2, 99)
    reconcile_elapsed_ratio = ratio(large["reconcile_ms"], large["reference_ms"], 2, 99)
    mpd_ratio = ratio(first["scan_files_per_cpu_s"], first["mpd_files_per_cpu_s"], 1)
    overhead = "%.1f" % ((probe.num("scan_ms_per_file") / probe.num("bare_ms_per_file") - 1) * 100)
    per_track = div((large.int("rss_scanned_kib") - large.int("rss_idle_kib")) * 1024, large["files"])
    per_track_trimmed = div((large.int("rss_trimmed_kib") - large.int("rss_idle_kib")) * 1024, large["files"])
    prober_ffprobe_ratio = ratio(probe["scan_ms_per_file"], first["prober_ms_per_file"], 1)
    prober_mpd_ratio = ratio(first["prober_files_per_cpu_s"], first["mpd_files_per_cpu_s"], 2)
    prober_growth = memory.int("rss_end_kib") - memory.int("rss_tenth_kib")
    reconcile_verdict = verdict(float(reconcile_ratio) <= MAX_RECONCILE_TO_FIND)
    mpd_verdict = verdict(float(mpd_ratio) >= MIN_FIRST_SCAN_TO_MPD)
    probe_verdict = verdict(float(overhead) <= MAX_PROBE_OVERHEAD_PCT)
    memory_verdict = verdict(per_track < MAX_BYTES_PER_TRACK)
    prober_ffprobe_verdict = verdict(float(prober_ffprobe_ratio) >= MIN_PROBER_TO_FFPROBE)
    prober_mpd_verdict = verdict(float(prober_mpd_ratio) >= MIN_PROBER_TO_MPD)
    large_prober_verdict = verdict(large_prober.num("first_s") <= MAX_LARGE_PROBER_S)
    elapsed_ratio = ratio(first["mpd_seconds"], first["prober_seconds"], 2)
    cold_ratio = ratio(first["mpd_cold_seconds"], first["prober_cold_seconds"], 2)
    elapsed_verdict = verdict(float(elapsed_ratio) >= MIN_PROBER_TO_MPD_ELAPSED)
    cold_verdict = verdict(float(cold_ratio) >= MIN_PROBER_TO_MPD_ELAPSED)

    def per_file_ms(figures, key):
        return "%.3f" % (figures.num(key) * 1000 / figures.num("files"))

    one_speedup = ratio(large_one["first_s"], large_prober["first_s"], 2)
    extra_readers = max(large_prober.int("readers") - 1, 1)
    peak_growth = (large_prober.int("rss_peak_kib") - large_one.int("rss_peak_kib")) / float(large_one.int("rss_peak_kib"))
    peak_growth_pct = "%.1f" % (peak_growth * 100)
    per_extra_reader = div(large_prober.int("rss_peak_kib") - large_one.int("rss_peak_kib"), extra_readers)
    readers_memory_verdict = verdict(peak_growth <= MAX_READERS_PEAK_GROWTH
                                     and memory.int("rss_max_kib") <= MAX_PROBER_PEAK_KIB)
    prober_memory_verdict = verdict.below(prober_growth, MAX_PROBER_RSS_GROWTH_KIB)
    return f"""\
reconcile, unchanged    {large['files']} audio files in {LIBRARY_FOLDERS} folders (+ {LIBRARY_OTHER_FILES} others), medians of {large['runs']} interleaved runs: reconcile {large['reconcile_ms']} ms ({large['reconcile_cpu_ms']} ms of CPU); find {large['reference_ms']} ms ({large['reference_cpu_ms']} ms of CPU); the walk alone {large['walk_ms']} ms ({large['walk_cpu_ms']} ms of CPU)
reconcile / find        {reconcile_ratio} in CPU time, {reconcile_elapsed_ratio} in elapsed time (target <= {MAX_RECONCILE_TO_FIND})  {reconcile_verdict}
first scan, tags only   {first['tags_files']} files in {first['scan_seconds']} s, {first['scan_cpu_seconds']} s of CPU: {first['scan_files_per_s']} files/s, {first['scan_files_per_cpu_s']} files per CPU second ({first['tags_embedded']} with tags; median of {FIRST_SCAN_ROUNDS})
MPD first update        {first['mpd_songs']} files in {first['mpd_seconds']} s, {first['mpd_cpu_seconds']} s of CPU: {first['mpd_files_per_s']} files/s, {first['mpd_files_per_cpu_s']} files per CPU second (median of {FIRST_SCAN_ROUNDS}, alternating with the scan)
first scan / MPD        {mpd_ratio} x in files per CPU second (target >= {MIN_FIRST_SCAN_TO_MPD})  {mpd_verdict}
first scan with ffprobe {probe['scan_ms_per_file']} ms per file over {probe['files']} files; bare ffprobe {probe['bare_ms_per_file']} ms per file
probe overhead          {overhead} % (target <= {MAX_PROBE_OVERHEAD_PCT} %)  {probe_verdict}
first scan, prober      {first['prober_files']} files in {first['prober_seconds']} s, {first['prober_cpu_seconds']} s of CPU with the prober's: {first['prober_ms_per_file']} ms per file, {first['prober_files_per_cpu_s']} files per CPU second (all probed; median of {FIRST_SCAN_ROUNDS})
prober / ffprobe scan   {prober_ffprobe_ratio} x faster per file than the scan with one ffprobe per file (target >= {MIN_PROBER_TO_FFPROBE})  {prober_ffprobe_verdict}
prober / MPD            {prober_mpd_ratio} x MPD's files per CPU second (target >= {MIN_PROBER_TO_MPD})  {prober_mpd_verdict}
prober / MPD elapsed    {elapsed_ratio} x: MPD's first update {first['mpd_seconds']} s over the scan's {first['prober_seconds']} s with the prober, {first['prober_readers']} readers; {first['prober_cpu_ms_per_file']} ms of CPU per file (median of {FIRST_SCAN_ROUNDS}, alternating; load {first['loads']}) (target >= {MIN_PROBER_TO_MPD_ELAPSED})  {elapsed_verdict}
prober / MPD elapsed, cold {cold_ratio} x: MPD {first['mpd_cold_seconds']} s over the scan's {first['prober_cold_seconds']} s, the page cache dropped before each (median of {FIRST_SCAN_ROUNDS}, alternating; load {first['cold_loads']}) (target >= {MIN_PROBER_TO_MPD_ELAPSED})  {cold_verdict}
first scan, large       {large_prober['files']} files with the prober, {large_prober['readers']} readers, in {large_prober['first_s']} s, {large_prober['first_cpu_s']} s of CPU: {per_file_ms(large_prober, 'first_cpu_s')} ms of CPU per file, {per_file_ms(large_prober, 'first_self_cpu_s')} in the scan and {per_file_ms(large_prober, 'first_children_cpu_s')} in the probers (load {f['large_prober_load']}) (target <= {MAX_LARGE_PROBER_S} s)  {large_prober_verdict}
first scan, one reader  {large_one['files']} files in {large_one['first_s']} s, {large_one['first_cpu_s']} s of CPU: {per_file_ms(large_one, 'first_cpu_s')} ms of CPU per file, {per_file_ms(large_one, 'first_self_cpu_s')} in the scan and {per_file_ms(large_one, 'first_children_cpu_s')} in the prober (load {f['large_one_load']}); the readers are {one_speedup} x faster
scan memory, readers    resident peak {large_prober['rss_peak_kib']} KiB with {large_prober['readers']} readers, {large_one['rss_peak_kib']} KiB with one ({peak_growth_pct} %, {per_extra_reader} KiB per extra reader; target <= {MAX_READERS_PEAK_GROWTH * 100:.0f} %), and one prober per reader of at most {memory['rss_max_kib']} KiB over {PROBER_MEMORY_FILES} files (target <= {MAX_PROBER_PEAK_KIB} KiB)  {readers_memory_verdict}
prober memory           VmRSS {memory['rss_start_kib']} KiB at start, {memory['rss_tenth_kib']} KiB after a tenth and {memory['rss_end_kib']} KiB after {PROBER_MEMORY_FILES} files (max {memory['rss_max_kib']} KiB; growth after the first tenth target < {MAX_PROBER_RSS_GROWTH_KIB} KiB), {memory['ms_per_file']} ms per file  {prober_memory_verdict}
memory per track        {per_track} bytes: VmRSS {large['rss_idle_kib']} KiB before and {large['rss_scanned_kib']} KiB after the first scan of {large['files']} files (peak {large['rss_peak_kib']} KiB; {per_track_trimmed} bytes per track once malloc_trim returns free pages)
memory target           < {MAX_BYTES_PER_TRACK} bytes per track  {memory_verdict}"""
