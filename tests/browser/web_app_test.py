"""The web app in a real headless Chromium, driven as a user would drive it, against the
stand-in service (which serves the app at http://127.0.0.1:8085) and the real companion.

Run through tests/browser/run, which puts it in a private network namespace.
Usage: web_app_test.py COMPANION STANDIN WORKDIR [--library-fixture PATH] [--large-tracks N]
                       [--load-runs N] [--only-load]
With --library-fixture, the journey goes on with a second companion whose saved state holds a
library of --large-tracks tracks (100,000 by default; see tests/helpers/web_library_fixture.cpp).
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

ORIGIN = "http://127.0.0.1:8085"
COMPANION = "http://127.0.0.1:41485"

# name, title, artist, album, seconds, artwork, the state the stand-in gives it
TRACKS = [
    ("morning.mp3", "Morning", "Ada Lane", "First Light", 30, True, "matched"),
    ("harbour.mp3", "Harbour", "Ada Lane", "First Light", 480, True, "matched"),
    ("untold.mp3", "Untold", "Ben Ort", "", 30, False, "partial"),
    ("loose_ends.mp3", "Loose Ends", "", "", 30, False, "needs_review"),
    ("north.mp3", "North", "Cleo Vance", "Compass", 90, True, "matched"),
    ("south.mp3", "South", "Cleo Vance", "Compass", 90, True, "matched"),
    ("east.mp3", "East", "Cleo Vance", "Compass", 90, False, "matched"),
]
IMPORTED = ("Imported Song.mp3", "Arrival", "Dee Marsh", "Landing", 20, True, "matched")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def step(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def wait_for(what, predicate, timeout=30.0, every=0.2):
    """Polls `predicate` until it gives a true value, which it returns; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = predicate()
        except Exception as e:  # a page still loading, an element not there yet
            last = e
            if isinstance(e, Failure):
                raise
        else:
            if last:
                return last
        time.sleep(every)
    raise Failure(f"timed out waiting for {what} (last: {last!r})")


def make_track(folder, name, title, artist, album, seconds, artwork, work):
    """An MP3 with ID3 tags and, when asked, an embedded PNG cover."""
    path = os.path.join(folder, name)
    cmd = ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
           f"sine=frequency=330:duration={seconds}:sample_rate=22050"]
    if artwork:
        cover = os.path.join(work, "cover.png")
        if not os.path.exists(cover):
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "color=c=0x2d5bd3:s=64x64", "-frames:v", "1", cover], check=True)
        cmd += ["-i", cover, "-map", "0:a", "-map", "1:v", "-c:v", "png",
                "-metadata:s:v", "comment=Cover (front)", "-disposition:v", "attached_pic"]
    cmd += ["-c:a", "libmp3lame", "-b:a", "64k", "-ac", "1", "-id3v2_version", "3"]
    for key, value in (("title", title), ("artist", artist), ("album", album)):
        if value:
            cmd += ["-metadata", f"{key}={value}"]
    subprocess.run(cmd + [path], check=True)
    return path


class Processes:
    """The stand-in and the companion, stopped (SIGTERM, then SIGKILL) on exit."""

    def __init__(self, args, home):
        self.children = []
        self.home = home
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                            "QUILLMERE_WEB_ORIGIN")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   PATH=os.path.join(home, "bin") + ":" + env.get("PATH", ""),
                   QUILLMERE_CREDENTIAL_STORE="file")
        self.env = env
        self.companion = args.companion
        standin = self.start("standin", [args.standin, "-port", "8085", "-matching-polls", "2",
                                         "-scripted"], stdout=subprocess.PIPE)
        line = standin.stdout.readline().decode().strip()
        check(line == "listening 127.0.0.1:8085", f"stand-in did not start: {line!r}")
        self.start("companion", [args.companion, "-headless"])
        wait_for("the companion to answer", lambda: companion_health() is not None, 20)

    def replace_companion(self, home, timeout=120):
        """Stops the companion and starts another one on the configuration under `home`."""
        for name, child in self.children:
            if name == "companion" and child.poll() is None:
                child.send_signal(signal.SIGTERM)
                child.wait(30)
        self.children = [(n, c) for n, c in self.children if n != "companion"]
        wait_for("the old companion to stop answering", lambda: companion_health() is None, 30)
        self.env = dict(self.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
        self.start("companion", [self.companion, "-headless"])
        wait_for("the new companion to answer", lambda: companion_health() is not None, timeout)

    def start(self, name, argv, stdout=None):
        err = open(os.path.join(self.home, f"{name}.log"), "wb")
        child = subprocess.Popen(argv, env=self.env, stdout=stdout or err, stderr=err)
        self.children.append((name, child))
        return child

    def stop(self):
        for name, child in reversed(self.children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()

    def alive(self):
        return [name for name, child in self.children if child.poll() is None]


def companion_health():
    req = urllib.request.Request(COMPANION + "/health", headers={"Origin": ORIGIN})
    try:
        with urllib.request.urlopen(req, timeout=2) as r:
            return json.load(r)
    except OSError:
        return None


def browser(work, net_log=None):
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage",
                 "--autoplay-policy=no-user-gesture-required",
                 "--window-size=1280,800", f"--user-data-dir={tempfile.mkdtemp(dir=work)}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    if net_log:
        options.add_argument(f"--log-net-log={net_log}")
        options.add_argument("--net-log-capture-mode=Everything")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(180)
    return driver


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def visible(driver, element_id):
    return driver.find_element(By.ID, element_id).is_displayed()


def rows(driver):
    """The track rows the page has rendered (the table renders only those in view)."""
    return driver.find_elements(By.CSS_SELECTOR, "#tracks tbody tr[data-track]")


def library(driver):
    """{title: (artist, album, time, codec, state, has artwork shown)} as the page shows it."""
    out = {}
    for row in rows(driver):
        cells = row.find_elements(By.TAG_NAME, "td")
        imgs = cells[0].find_elements(By.TAG_NAME, "img")
        shown = bool(imgs) and driver.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth", imgs[0]) == 64
        state = cells[6].find_element(By.CLASS_NAME, "state").get_attribute("data-state")
        out[cells[1].get_attribute("textContent")] = (
            cells[2].get_attribute("textContent"), cells[3].get_attribute("textContent"),
            cells[4].get_attribute("textContent"), cells[5].get_attribute("textContent"),
            state, shown)
    return out


def expected_row(track):
    _, title, artist, album, seconds, artwork, state = track
    return (artist, album, f"{seconds // 60}:{seconds % 60:02d}", "mp3", state, artwork)


def audio_state(driver):
    return driver.execute_script(
        "const a = document.getElementById('audio');"
        "return {t: a.currentTime, paused: a.paused, error: a.error && a.error.code,"
        " src: a.currentSrc, message: document.getElementById('player-message').textContent};")


def user_journey(driver, music, imports, shots):
    step("connect this computer")
    driver.get(ORIGIN + "/local")
    button = wait_for("the connect button", lambda: visible(driver, "connect-button")
                      and driver.find_element(By.ID, "connect-button"))
    button.click()
    wait_for("the page to show the account", lambda: visible(driver, "connected"))
    health = companion_health()
    check(health["paired"] and health["accountId"] > 0, f"companion not paired: {health}")
    check(text(driver, "account") == f"Connected to account {health['accountId']}.",
          text(driver, "account"))

    step("add a music folder through the desktop's dialog")
    driver.find_element(By.ID, "add-folder").click()
    wait_for("the dialog's folder to be added",
             lambda: text(driver, "folder-message") == "Added “music”.")
    wait_for("the folder in the list", lambda: "music" in text(driver, "folder-list"))
    wait_for("the import folder choice", lambda: driver.find_element(
        By.CSS_SELECTOR, "#import-folder option").get_attribute("textContent") == "music")

    step("see the library with artwork and the matching state of each new song")
    driver.get(ORIGIN + "/home")
    want = {t[1]: expected_row(t) for t in TRACKS}
    wait_for("the library as scanned and matched", lambda: library(driver) == want, 90, 0.5)

    step("play, seek, next and previous")
    driver.execute_script("document.querySelector('#tracks tbody tr[data-track]').focus()")
    harbour = [r for r in rows(driver) if "Harbour" in r.text][0]
    harbour.click()
    wait_for("Harbour to play", lambda: (s := audio_state(driver))["t"] > 0.5 and not s["paused"])
    check(text(driver, "now-title") == "Harbour", text(driver, "now-title"))
    wait_for("the cover of the playing track", lambda: driver.execute_script(
        "const i = document.getElementById('now-art'); return i.complete && i.naturalWidth") == 64)
    # Seeking far into a 4 MB file makes the browser ask for a byte range.
    driver.execute_script("const s = document.getElementById('seek'); s.value = 420;"
                          "s.dispatchEvent(new Event('input'));")
    wait_for("playback after the seek", lambda: (s := audio_state(driver))["t"] > 420.5
             and not s["paused"] and s["error"] is None, 20)
    if shots:
        driver.execute_script("window.scrollTo(0, 0)")
        driver.save_screenshot(os.path.join(shots, "web-app.png"))
    ranged = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const a = document.getElementById('audio');
        fetch(a.currentSrc, {headers: {Range: 'bytes=100-199'}}).then(async (r) => done({
            status: r.status, range: r.headers.get('Content-Range'),
            length: r.headers.get('Content-Length'), bytes: (await r.arrayBuffer()).byteLength,
        }), (e) => done({error: String(e)}));""")
    size = os.path.getsize(os.path.join(music, "harbour.mp3"))
    check(ranged == {"status": 206, "range": f"bytes 100-199/{size}", "length": "100",
                     "bytes": 100}, f"range request from the page: {ranged}")
    order = [r.find_elements(By.TAG_NAME, "td")[1].get_attribute("textContent") for r in rows(driver)]
    following = order[(order.index("Harbour") + 1) % len(order)]
    driver.find_element(By.ID, "next").click()
    wait_for("the next track", lambda: text(driver, "now-title") == following)
    driver.find_element(By.ID, "prev").click()
    wait_for("the previous track", lambda: (text(driver, "now-title") == "Harbour"
             and audio_state(driver)["t"] > 0.2) or audio_state(driver)["error"] is not None)
    state = audio_state(driver)
    check(text(driver, "now-title") == "Harbour" and state["t"] > 0.2 and state["error"] is None,
          f"the previous track does not play: {state}")

    search_and_sort(driver, want)

    step("import a music file")
    driver.get(ORIGIN + "/local")
    wait_for("the import form", lambda: visible(driver, "import")
             and driver.find_element(By.CSS_SELECTOR, "#import-folder option"))
    path = make_track(imports, *IMPORTED[:6], imports)
    driver.find_element(By.ID, "import-file").send_keys(path)
    reply = wait_for("the import reply", lambda: driver.find_element(By.ID, "import-reply")
                     .get_attribute("data-status") and driver.find_element(By.ID, "import-reply"))
    check(reply.get_attribute("data-status") == "200", f"import: {reply.text}")
    health = companion_health()
    placed = os.path.join(os.path.realpath(music), "Imported Song.mp3")
    file_ref = hashlib.sha256(f"{health['deviceId']}\0{placed}".encode()).hexdigest()
    check(json.loads(reply.text) == {
        "fileRef": file_ref, "filename": "Imported Song.mp3",
        "folderRef": health["folders"][0]["ref"], "deviceId": health["deviceId"],
        "alreadyPresent": False, "queued": True}, f"import reply: {reply.text}")
    check(open(os.path.join(music, "Imported Song.mp3"), "rb").read() == open(path, "rb").read(),
          "the imported file differs from the one sent")
    driver.get(ORIGIN + "/home")
    want["Arrival"] = expected_row(IMPORTED)
    wait_for("the imported song in the library, matched", lambda: library(driver) == want, 90, 0.5)


def refused_origin(driver):
    step("another origin is refused")
    driver.get("http://localhost:8085/local")
    wait_for("the page to say the companion cannot be reached",
             lambda: "cannot be reached from this page" in text(driver, "notice")
             and "http://localhost:8085" in text(driver, "notice"))
    check(not visible(driver, "connected") and not visible(driver, "folders"),
          "a refused page shows the computer")
    check(companion_health() is not None, "the companion stopped answering its own origin")


def disconnect(driver):
    step("disconnect")
    driver.get(ORIGIN + "/local")
    wait_for("the disconnect button", lambda: visible(driver, "disconnect-button"))
    driver.find_element(By.ID, "disconnect-button").click()
    wait_for("the page to offer connecting again", lambda: visible(driver, "connect-button"), 40)
    health = companion_health()
    check(not health["paired"] and health["accountId"] == 0, f"still paired: {health}")


def standin_call(path, body=None, method=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(ORIGIN + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.load(r)


def polls(driver):
    return int(driver.find_element(By.TAG_NAME, "body").get_attribute("data-polls") or 0)


def wait_polls(driver, count):
    start = polls(driver)
    wait_for(f"{count} polls of the page", lambda: polls(driver) >= start + count, 10 * count + 20)


def search_and_sort(driver, want):
    step("sort by each column, both ways, and search title, artist and album")

    def titles():
        return [r.find_elements(By.TAG_NAME, "td")[1].get_attribute("textContent") for r in rows(driver)]

    def sort_by(column):
        driver.find_element(By.CSS_SELECTOR, f'th[data-sort="{column}"] button').click()

    def seconds(title):
        minutes, rest = want[title][2].split(":")
        return int(minutes) * 60 + int(rest)

    inventory = titles()
    check(sorted(inventory) == sorted(want), f"before sorting: {inventory}")
    # Equal keys keep the inventory's order; the second click reverses the whole list.
    keys = [("title", str.lower), ("artist", lambda t: want[t][0].lower()),
            ("album", lambda t: want[t][1].lower()), ("time", seconds), ("codec", lambda t: want[t][3])]
    for column, key in keys:
        ascending = sorted(inventory, key=lambda t: (key(t), inventory.index(t)))
        sort_by(column)
        wait_for(f"the library sorted by {column}", lambda: titles() == ascending, 10)
        sort_by(column)
        wait_for(f"the library sorted by {column}, descending",
                 lambda: titles() == ascending[::-1], 10)

    sort_by("title")
    by_title = sorted(want, key=str.lower)
    search = driver.find_element(By.ID, "search")
    cases = [
        ("ada", ["Harbour", "Morning"]),             # artist
        ("COMPASS", ["East", "North", "South"]),      # album, in any case
        ("h", ["Harbour", "Morning", "North", "South"]),  # title or album
        ("ose en", ["Loose Ends"]),                   # within a title
        ("zzz", []),
        ("", by_title),
    ]
    for query, found in cases:
        search.send_keys(Keys.CONTROL, "a")
        search.send_keys(query or Keys.BACKSPACE)
        count = f"{len(found)} of {len(want)} tracks match." if query else ""
        wait_for(f"the search for {query!r}", lambda: titles() == found
                 and text(driver, "library-count") == count, 10)
        if not found:
            empty = driver.find_element(By.CSS_SELECTOR, "#tracks tbody tr.empty").text
            check(empty == f"No track matches “{query}”.", f"empty search: {empty}")
    check(library(driver) == want, f"library after the search: {library(driver)}")


def slow_reply_is_not_applied(driver, want):
    step("a slow reply of the song states that arrives after a newer one is not applied")
    driver.get(ORIGIN + "/home")
    wait_for("the library as matched", lambda: library(driver) == want, 60, 0.5)
    # Records any moment at which a badge loses its state, as a stale reply applied would do.
    driver.execute_script("""
        window.statesLost = [];
        new MutationObserver((changes) => {
          for (const c of changes) {
            const badge = c.target.closest ? c.target.closest('.state') : null;
            if (badge && badge.dataset.state !== 'matched' && badge.dataset.state !== 'partial'
                && badge.dataset.state !== 'needs_review') window.statesLost.push(badge.dataset.state);
          }
        }).observe(document.getElementById('tracks'),
                   {subtree: true, attributes: true, attributeFilter: ['data-state']});""")
    # The next request gets an old, empty list, but only after later polls were answered.
    standin_call("/standin/script", {"path": "/standin/songs", "status": 200, "delayMs": 5000,
                                     "body": json.dumps({"songs": {}, "cursor": 1, "full": True})})
    wait_polls(driver, 5)
    check(driver.execute_script("return window.statesLost") == [],
          f"a stale reply replaced the states: {driver.execute_script('return window.statesLost')}")
    check(library(driver) == want, f"library after the slow reply: {library(driver)}")


def choices_survive_polls(driver):
    step("focus in the search box and an open folder choice survive three polls")
    driver.get(ORIGIN + "/local")
    select = wait_for("the import form", lambda: visible(driver, "import")
                      and driver.find_element(By.ID, "import-folder"))
    wait_for("the folder choice", lambda: driver.find_elements(By.CSS_SELECTOR, "#import-folder option"))
    select.click()  # opens the list of choices
    driver.execute_script("for (const o of document.querySelectorAll('#import-folder option')) o.kept = true;")
    wait_polls(driver, 3)
    kept = driver.execute_script("""
        const s = document.getElementById('import-folder');
        return {focused: document.activeElement === s,
                kept: [...s.options].every((o) => o.kept === true), count: s.options.length};""")
    check(kept["focused"] and kept["kept"] and kept["count"] == 1,
          f"the folder choice was rebuilt or lost the focus: {kept}")


def reconnect_same_account(driver, want):
    step("disconnect and connect again to the same account, staying on the library page")
    driver.get(ORIGIN + "/home")
    wait_for("the library", lambda: library(driver) == want, 60, 0.5)
    account = companion_health()["accountId"]
    driver.find_element(By.ID, "disconnect-button").click()
    wait_for("the page to offer connecting again", lambda: visible(driver, "connect-button"), 40)
    driver.find_element(By.ID, "connect-button").click()
    wait_for("the page to show the account", lambda: visible(driver, "connected"), 30)
    health = companion_health()
    check(health["paired"] and health["accountId"] == account,
          f"paired again to another account: {health}, was {account}")
    wait_for("the library again", lambda: visible(driver, "library") and library(driver) == want, 60, 0.5)
    check(not visible(driver, "notice"), f"notice after reconnecting: {text(driver, 'notice')}")


def make_seed_track(work):
    return make_track(work, "seed.mp3", "Seed", "Nobody", "", 3, False, work)


def large_library(driver, processes, args, work):
    step(f"a library of {args.large_tracks} tracks from a saved state")
    home = os.path.join(work, "large-home")
    music = os.path.join(home, "music")
    os.makedirs(os.path.join(home, "bin"))
    os.makedirs(music)
    seed = make_seed_track(work)
    made = json.loads(subprocess.run(
        [args.library_fixture, home, music, seed, str(args.large_tracks)],
        check=True, stdout=subprocess.PIPE).stdout)
    check(made["tracks"] == args.large_tracks, f"fixture: {made}")
    processes.replace_companion(home)
    driver.get(ORIGIN + "/local")
    wait_for("the connect button", lambda: visible(driver, "connect-button"), 30)
    driver.find_element(By.ID, "connect-button").click()
    wait_for("pairing", lambda: visible(driver, "connected"), 30)
    health = companion_health()

    token = standin_call("/standin/sessions", {"accountId": health["accountId"],
                                               "deviceId": health["deviceId"]})["token"]
    req = urllib.request.Request(COMPANION + "/inventory",
                                 headers={"Origin": ORIGIN, "X-Quillmere-Session": token})
    with urllib.request.urlopen(req, timeout=120) as r:
        files = json.load(r)["files"]
    check(len(files) == args.large_tracks, f"the inventory holds {len(files)} tracks")

    driver.get(ORIGIN + "/home")
    summary = f"{args.large_tracks:,} tracks in 1 folder"
    wait_for("the first rows", lambda: text(driver, "library-summary") == summary and rows(driver), 120, 0.5)
    shown = [(c[1].get_attribute("textContent"), c[2].get_attribute("textContent"))
             for c in (r.find_elements(By.TAG_NAME, "td") for r in rows(driver)[:5])]
    check(shown == [(f["title"] or "Untitled", f["artist"]) for f in files[:5]],
          f"first rows: {shown}")
    check(len(rows(driver)) < 100, f"{len(rows(driver))} rows rendered for one screen")

    step("scroll position and search focus survive three polls")
    driver.execute_script("document.getElementById('tracks-scroll').scrollTop = 48 * 50000;")
    wait_for("the rows in the middle", lambda: any(
        r.get_attribute("data-position") == "50000" for r in rows(driver)))
    search = driver.find_element(By.ID, "search")
    search.click()
    search.send_keys(made["title"][:5].lower())
    wait_polls(driver, 3)
    check(driver.execute_script("return document.activeElement.id") == "search",
          "the search box lost the focus")
    search.send_keys(made["title"][5:].lower())
    wait_for("the search to find the track", lambda: [
        r.find_elements(By.TAG_NAME, "td")[1].get_attribute("textContent") for r in rows(driver)]
        == [made["title"]], 30)
    position = [i for i, f in enumerate(files) if f["title"] == made["title"]]
    check(position == [made["position"]] and position[0] > len(files) - 10,
          f"the track is not near the end: {position}")

    step("play the track found")
    rows(driver)[0].click()
    wait_for("the track to play", lambda: (s := audio_state(driver))["t"] > 0.5 and not s["paused"], 60)
    check(text(driver, "now-title") == made["title"], text(driver, "now-title"))
    check(not visible(driver, "notice"), f"notice: {text(driver, 'notice')}")


LOAD_SCRIPT = """
const done = arguments[arguments.length - 1];
(async () => {
  const { COMPANION, json, audioUrl, artUrl } = await import('/web/companion.js');
  const service = await import('/web/service.js');
  const health = await json('/health');
  const mint = async (scope, ref = '') =>
      (await service.session(health.accountId, health.deviceId, scope, ref)).token;
  const library = await mint('library');
  const files = (await json('/inventory', { token: library })).files;
  const pick = (n) => files[Math.floor(Math.random() * n)];
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const errors = [];
  let seeks = 0, abandoned = 0, calls = 0;

  async function player(file) {
    const token = await mint('media', file.ref);
    const a = document.createElement('audio');
    a.crossOrigin = 'anonymous';
    a.muted = true;
    a.preload = 'auto';
    document.body.append(a);
    const failed = new Promise((resolve) => a.addEventListener('error', () => resolve(a.error.code)));
    a.src = audioUrl(file.ref, token);
    a.play().catch(() => {});
    for (let i = 0; i < 9; i++) {
      await sleep(100 + Math.random() * 300);
      const seeked = new Promise((r) => a.addEventListener('seeked', r, { once: true }));
      a.currentTime = Math.random() * (file.durationMs / 1000 - 1);
      seeks++;
      const outcome = await Promise.race([seeked.then(() => 'seeked'), failed, sleep(15000).then(() => 'stuck')]);
      if (outcome !== 'seeked') { errors.push({ ref: file.ref, seek: i, outcome, at: a.currentTime }); break; }
    }
    await sleep(500);
    if (a.error) errors.push({ ref: file.ref, code: a.error.code, message: a.error.message });
    a.pause();
    a.removeAttribute('src');
    a.load();
    a.remove();
  }

  async function abandon() {
    const file = pick(files.length);
    const controller = new AbortController();
    const res = await fetch(audioUrl(file.ref, await mint('media', file.ref)), { signal: controller.signal });
    const reader = res.body.getReader();
    await reader.read();
    controller.abort();
    abandoned++;
  }

  async function parallelCalls() {
    const each = [];
    for (let i = 0; i < 20; i++) {
      const file = pick(files.length);
      each.push(json('/health'));
      each.push(json('/inventory', { token: library }));
      each.push(fetch(artUrl(file.ref, library), { mode: 'cors' }).then((r) => r.arrayBuffer()));
    }
    await Promise.all(each.map((p) => p.then(() => calls++)));
  }

  const started = performance.now();
  const withLength = files.filter((f) => f.durationMs > 5000);
  const players = withLength.slice(0, 6).map(player);
  const abandons = [];
  for (let i = 0; i < 40; i++) { abandons.push(abandon()); await sleep(25); }
  await Promise.all([...players, ...abandons, parallelCalls()]);
  done({ errors, seeks, abandoned, calls, players: players.length,
         seconds: (performance.now() - started) / 1000 });
})().catch((e) => done({ errors: [{ thrown: String(e) }] }));
"""


def load_scenario(driver, runs):
    """Six players seeking at random while the page abandons streams and calls in parallel."""
    driver.get(ORIGIN + "/home")
    wait_for("the library", lambda: len(rows(driver)) >= 6, 60)
    for run in range(1, runs + 1):
        result = driver.execute_async_script(LOAD_SCRIPT)
        step(f"load run {run}: {json.dumps(result)}")
        check(not result["errors"], f"load run {run}: a player failed: {result['errors']}")
        check(result["players"] == 6 and result["seeks"] == 54 and result["abandoned"] == 40
              and result["calls"] == 60, f"load run {run} did not run in full: {result}")
        check(companion_health() is not None, "the companion stopped answering under load")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("companion")
    parser.add_argument("standin")
    parser.add_argument("workdir")
    parser.add_argument("--library-fixture", help="web_library_fixture, for the large library")
    parser.add_argument("--large-tracks", type=int, default=100000)
    parser.add_argument("--load-runs", type=int, default=1)
    parser.add_argument("--only-load", action="store_true",
                        help="pair and scan without the browser journey, then run the load scenario")
    parser.add_argument("--net-log", help="write Chromium's net log here")
    parser.add_argument("--screenshots", help="folder for the screenshot of the web app")
    args = parser.parse_args()

    os.makedirs(args.workdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="web-app-", dir=args.workdir)
    home = os.path.join(work, "home")
    music = os.path.join(home, "music")
    imports = os.path.join(work, "imports")
    for folder in (os.path.join(home, "bin"), music, imports):
        os.makedirs(folder)
    # The desktop's folder dialog, played by a zenity that answers with the music folder.
    zenity = os.path.join(home, "bin", "zenity")
    with open(zenity, "w") as f:
        f.write(f"#!/bin/sh\necho '{music}'\n")
    os.chmod(zenity, 0o755)
    step("make the music folder")
    for track in TRACKS:
        make_track(music, *track[:6], work)

    processes = Processes(args, home)
    driver = None
    try:
        driver = browser(work, args.net_log)
        if args.only_load:
            only_pair_and_scan(driver)
        else:
            user_journey(driver, music, imports, args.screenshots)
        load_scenario(driver, args.load_runs)
        if not args.only_load:
            want = {t[1]: expected_row(t) for t in TRACKS + [IMPORTED]}
            slow_reply_is_not_applied(driver, want)
            choices_survive_polls(driver)
            reconnect_same_account(driver, want)
            refused_origin(driver)
            disconnect(driver)
            if args.library_fixture:
                large_library(driver, processes, args, work)
        check(processes.alive() == ["standin", "companion"], f"alive: {processes.alive()}")
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        for name in ("companion", "standin"):
            log = os.path.join(home, f"{name}.log")
            if os.path.exists(log):
                print(f"--- {name} log (last lines)", file=sys.stderr)
                print("".join(open(log, errors="replace").readlines()[-30:]), file=sys.stderr)
        return 1
    finally:
        if driver:
            driver.quit()
        processes.stop()
    shutil.rmtree(work, ignore_errors=True)
    step("passed")
    return 0


def only_pair_and_scan(driver):
    driver.get(ORIGIN + "/local")
    wait_for("the connect button", lambda: visible(driver, "connect-button"))
    driver.find_element(By.ID, "connect-button").click()
    wait_for("pairing", lambda: visible(driver, "connected"))
    # "No music folder yet." names no folder; the companion's own count says it was added.
    wait_for("the add-folder button", lambda: visible(driver, "add-folder"))
    driver.find_element(By.ID, "add-folder").click()
    wait_for("the folder", lambda: (companion_health() or {}).get("folderCount") == 1)


if __name__ == "__main__":
    sys.exit(main())
