// The folder watcher on real folders, with short periods: one "folder changed" request after
// a burst, new subfolders watched at once, moved-away folders no longer watched, the
// configuration followed, and the activity lines of a missing watcher and of lost events.
#include "sync/folder_watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "support/companion_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/tmpfs_mount.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

struct Watched {
  test::TempDir dir;
  std::unique_ptr<server> s;
  std::stop_source stop;
  std::jthread thread;

  explicit Watched(std::chrono::milliseconds settle = 300ms,
                   std::chrono::milliseconds resync = std::chrono::hours(1)) {
    s = test::testServer(dir / "config" / "companion.json");
    s->periods.watchSettle = settle;
    s->periods.watchResync = resync;
    fs::create_directories(dir / "music");
    s->config.Folders = {(dir / "music").string()};
  }
  ~Watched() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }
  void start() {
    thread = std::jthread([this] { watchFolders(*s, stop.get_token()); });
  }
  void folders(std::vector<std::string> f) {
    std::lock_guard lock(s->mu);
    s->config.Folders = std::move(f);
  }
  std::optional<ScanReason> request(std::chrono::milliseconds limit = 10s) {
    return s->wake.takeUntil(std::stop_token{}, clock::now() + limit);
  }
  // Requests that arrive within `quiet` of each other, after the first.
  int countRequests(std::chrono::milliseconds quiet) {
    int n = 0;
    while (request(n == 0 ? 10s : quiet)) ++n;
    return n;
  }
  void write(const fs::path& p) { std::ofstream(p) << "audio"; }
  std::vector<std::string> activity() {
    std::lock_guard lock(s->mu);
    std::vector<std::string> out;
    for (const auto& a : s->library.state.Activity) out.push_back(a.Message);
    return out;
  }
  // Whether a file written into `folder` is noticed, writing a new one until the watcher has
  // caught up with its resynchronisation.
  bool noticesWritesIn(const fs::path& folder) {
    while (request(s->periods.watchSettle * 2)) {
    }
    for (int i = 0; i < 50; ++i) {
      write(folder / ("song" + std::to_string(i) + ".mp3"));
      if (request(s->periods.watchSettle + 300ms)) return true;
    }
    return false;
  }
  // Waits until the watcher has taken in its first resynchronisation: a change is noticed.
  void ready() {
    for (int i = 0; i < 50; ++i) {
      write(dir / "music" / ".probe.mp3");
      if (request(s->periods.watchSettle * 2 + 200ms)) break;
    }
    while (request(s->periods.watchSettle * 2)) {
    }
  }
};

// A steady clock that moves only when the test moves it.
class ManualClock {
 public:
  clock::time_point now() const { return clock::time_point(clock::duration(ticks_.load())); }
  void advance(clock::duration by) { ticks_ += by.count(); }
  std::function<clock::time_point()> reader() {
    return [this] { return now(); };
  }

 private:
  std::atomic<clock::rep> ticks_{clock::now().time_since_epoch().count()};
};

// On a clock the test moves: each copy lands a little less than the settle time after the
// one before, so the timer never falls due during the burst, however slowly the watcher runs;
// the one request comes once the settle time has passed after the last copy, not before.
TEST(FolderWatcher, BurstOfCopiesGivesOneRequestAfterTheLastEvent) {
  Watched w(600ms);
  ManualClock time;
  w.s->periods.steadyNow = time.reader();
  w.start();
  // The watches are in place once a write is noticed.
  bool noticed = false;
  for (int i = 0; i < 50 && !noticed; ++i) {
    w.write(w.dir / "music" / "probe.mp3");
    // The watcher may read the write only after the clock moved on: move it again until the
    // request comes.
    for (int j = 0; j < 10 && !noticed; ++j) {
      time.advance(w.s->periods.watchSettle);
      noticed = w.request(200ms).has_value();
    }
  }
  ASSERT_TRUE(noticed);
  for (;;) {  // late events of the probe
    time.advance(w.s->periods.watchSettle);
    if (!w.request(500ms)) break;
  }

  for (int i = 0; i < 8; ++i) {
    if (i > 0) time.advance(w.s->periods.watchSettle - 1ms);
    w.write(w.dir / "music" / ("song" + std::to_string(i) + ".mp3"));
  }
  EXPECT_FALSE(w.request(300ms)) << "a request before the settle time after the last copy";
  // The settle time counts from when the watcher read the last copy, which may come after the
  // clock moved: move it on until the request comes, as often as it takes.
  std::optional<ScanReason> burst;
  for (int i = 0; i < 20 && !burst; ++i) {
    time.advance(w.s->periods.watchSettle);
    burst = w.request(500ms);
  }
  EXPECT_EQ(burst, ScanReason::FolderChanged);
  time.advance(w.s->periods.watchSettle * 10);
  EXPECT_FALSE(w.request(500ms)) << "a second request for the same burst";
}

TEST(FolderWatcher, NewSubfolderIsWatchedAtOnce) {
  Watched w;
  w.start();
  w.ready();
  fs::create_directories(w.dir / "music" / "new" / "inner");
  ASSERT_EQ(w.request(), ScanReason::FolderChanged);
  w.write(w.dir / "music" / "new" / "inner" / "song.mp3");
  EXPECT_EQ(w.request(), ScanReason::FolderChanged);
}

TEST(FolderWatcher, MovedOrRemovedSubfolderIsNoLongerWatched) {
  Watched w;
  fs::create_directories(w.dir / "music" / "album" / "disc1");
  fs::create_directories(w.dir / "music" / "gone" / "deeper");
  w.start();
  w.ready();

  fs::rename(w.dir / "music" / "album", w.dir / "elsewhere");
  ASSERT_EQ(w.request(), ScanReason::FolderChanged);
  // A watch that followed the moved folder would report these.
  w.write(w.dir / "elsewhere" / "disc1" / "song.mp3");
  w.write(w.dir / "elsewhere" / "song.mp3");
  EXPECT_FALSE(w.request(1s));

  fs::remove_all(w.dir / "music" / "gone");
  EXPECT_EQ(w.request(), ScanReason::FolderChanged);
  fs::create_directories(w.dir / "music" / "gone" / "deeper");
  EXPECT_EQ(w.request(), ScanReason::FolderChanged);
  w.write(w.dir / "music" / "gone" / "deeper" / "back.mp3");
  EXPECT_EQ(w.request(), ScanReason::FolderChanged);
}

TEST(FolderWatcher, FollowsTheConfigurationAtTheResynchronisation) {
  Watched w(100ms, 200ms);
  fs::create_directories(w.dir / "second" / "sub");
  w.start();
  w.ready();

  w.folders({(w.dir / "music").string(), (w.dir / "second").string()});
  bool noticed = false;
  for (int i = 0; i < 100 && !noticed; ++i) {
    w.write(w.dir / "second" / "sub" / ("song" + std::to_string(i) + ".mp3"));
    noticed = w.request(300ms).has_value();
  }
  EXPECT_TRUE(noticed);

  w.folders({(w.dir / "second").string()});
  // Once the resynchronisation has run, the dropped folder stays quiet.
  bool quiet = false;
  for (int i = 0; i < 100 && !quiet; ++i) {
    while (w.request(300ms)) {
    }
    w.write(w.dir / "music" / ("old" + std::to_string(i) + ".mp3"));
    quiet = !w.request(500ms).has_value();
  }
  EXPECT_TRUE(quiet);
}

// A drive mounted inside a music folder, unplugged and plugged in again: the kernel ends the
// watches of the unplugged drive, the directory under the mount point is watched in its place,
// and the drive's own root once it is back.
TEST(FolderWatcher, DriveMountedAgainIsWatchedAgain) {
  Watched w(100ms, 200ms);
  const fs::path drive = w.dir / "music" / "drive";
  fs::create_directories(drive);
  test::TmpfsMount mounted(drive);
  if (auto refused = mounted.mount(); !refused.empty())
    GTEST_SKIP() << "needs the right to mount: " << refused;
  fs::create_directories(drive / "album");
  w.start();
  w.ready();
  EXPECT_TRUE(w.noticesWritesIn(drive / "album"));

  ASSERT_TRUE(mounted.unmount());
  EXPECT_TRUE(w.noticesWritesIn(drive)) << "the directory under the mount point";

  ASSERT_EQ(mounted.mount(), "");
  EXPECT_TRUE(w.noticesWritesIn(drive)) << "the drive plugged in again";
  fs::create_directories(drive / "album");
  EXPECT_TRUE(w.noticesWritesIn(drive / "album"));
}

// Saving the settings and the engine state inside a music folder (a home folder picked whole)
// is not a change to the library; a song copied beside them is.
TEST(FolderWatcher, OwnFilesInsideAMusicFolderAreNotChanges) {
  Watched w(100ms);
  w.folders({w.dir.path().string()});
  w.start();
  w.ready();
  const fs::path config = w.s->configPath;
  for (const auto& name : {config.string(), config.string() + ".index.json",
                           (config.parent_path() / "credentials.json").string()}) {
    SCOPED_TRACE(name);
    // Written the way every save writes: a temporary file, then a rename over the real one.
    w.write(name + ".tmp");
    fs::rename(name + ".tmp", name);
    w.write(name);
    EXPECT_FALSE(w.request(1s));
  }
  EXPECT_TRUE(w.noticesWritesIn(config.parent_path()));
}

// With a home folder chosen whole, a browser writing its cache, a download in progress and
// a file's permissions changing are no change to the library and ask for no scan; a song, a
// folder made or removed, and a song moved into place from a partial name each ask for one.
TEST(FolderWatcher, OnlyFoldersAndSongsAskForAScan) {
  Watched w(100ms);
  w.start();
  w.ready();
  const fs::path music = w.dir / "music";
  fs::create_directories(music / ".cache" / "browser");
  EXPECT_EQ(w.request(), ScanReason::FolderChanged) << "a folder made";
  for (int i = 0; i < 3; ++i) {
    w.write(music / ".cache" / "browser" / ("entry" + std::to_string(i) + ".bin"));
    w.write(music / "notes.txt");
    w.write(music / "Song.mp3.part");
    fs::permissions(music / "notes.txt", fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(music / ".cache" / "browser" / ("entry" + std::to_string(i) + ".bin"));
  }
  EXPECT_FALSE(w.request(1s)) << "writes that cannot change the library";

  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"a song moved into place", [&] { fs::rename(music / "Song.mp3.part", music / "Song.mp3"); }},
      {"a song written", [&] { w.write(music / "Other.FLAC"); }},
      {"a folder removed", [&] { fs::remove_all(music / ".cache"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    EXPECT_EQ(w.request(), ScanReason::FolderChanged);
  }
}

// poll refuses more descriptors than the process may open: every wait fails while the limit
// is low. The watcher keeps its settle timer going meanwhile and watches again afterwards.
TEST(FolderWatcher, FailedWaitIsTriedAgain) {
  Watched w(100ms);
  w.start();
  w.ready();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  fs::create_directory(w.dir / "music" / "new");  // needs no descriptor
  const auto duringFailures = w.request();
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(duringFailures, ScanReason::FolderChanged);
  EXPECT_TRUE(w.noticesWritesIn(w.dir / "music"));
  EXPECT_TRUE(w.activity().empty());
}

TEST(FolderWatcher, StopsAtTheStopSignal) {
  Watched w;
  w.start();
  w.ready();
  w.stop.request_stop();
  w.thread.join();
  EXPECT_TRUE(w.activity().empty());
}

// No inotify instance can be made when no descriptor is left: the watcher says so and ends.
TEST(FolderWatcher, UnavailableWatcherLeavesOneActivityLine) {
  Watched w;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(probe);  // the lowest free descriptor is now too high
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  watchFolders(*w.s, w.stop.get_token());
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(w.activity(), std::vector<std::string>{std::string(kWatcherUnavailable)});
}

// While the watcher waits for `mu` in a resynchronisation, more events arrive than the
// kernel queues; it reports the loss once it runs again.
TEST(FolderWatcher, OverflowedQueueLeavesAnActivityLine) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limitFile >> limit;
  if (limit <= 0 || limit > 100000) GTEST_SKIP() << "queue limit " << limit;
  Watched w;
  w.start();
  w.ready();
  {
    std::unique_lock lock(w.s->mu);
    fs::create_directory(w.dir / "music" / "new");  // its event makes the watcher resync
    for (long i = 0; i < 2 * limit; ++i) {
      int fd = ::open((w.dir / "music" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC,
                      0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  EXPECT_TRUE(test::eventually([&] {
    auto lines = w.activity();
    return std::find(lines.begin(), lines.end(), std::string(kWatchEventMissed)) != lines.end();
  }));
  EXPECT_EQ(w.request(), ScanReason::FolderChanged);
}

}  // namespace
}  // namespace quillmere
