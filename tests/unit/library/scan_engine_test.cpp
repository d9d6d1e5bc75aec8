#include "library/scan_engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "core/state_codec.hpp"
#include "core/state_file.hpp"
#include "library/audio_probe.hpp"
#include "library/file_reference.hpp"
#include "library/scan_readers.hpp"
#include "support/audio_fixtures.hpp"
#include "support/audio_tags.hpp"
#include "support/companion_process.hpp"
#include "support/scoped_env.hpp"
#include "support/sync_control.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"
#include "util/file_write.hpp"
#include "util/json_writer.hpp"

namespace quillmere {

// Readable failures for whole records.
void PrintTo(const inventoryFile& f, std::ostream* os) {
  *os << fmt::format(
      "{{ref {} folder {} title '{}' artist '{}' album '{}' year {} track {} disc {} source {} "
      "artwork {} format {} size {} duration {} bitrate {} rate {} channels {} codec '{}' "
      "available {}}}",
      f.Ref.view().substr(0, 8), f.FolderRef.view().substr(0, 8), f.Title, f.Artist, f.Album,
      f.Year, f.TrackNumber, f.DiscNumber, f.MetadataSource, f.HasArtwork, f.Format, f.SizeBytes,
      f.DurationMs, f.BitrateKbps, f.SampleRateHz, f.AudioChannels, f.AudioCodec, f.Available);
}

namespace {

using namespace std::chrono_literals;

// Sets a file's modification time `age` before now.
void age(const std::filesystem::path& p, std::chrono::seconds by) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

test::tagValues titled(std::string title, std::string artist) {
  test::tagValues v;
  v.title = std::move(title);
  v.artist = std::move(artist);
  return v;
}

void touchFile(const std::filesystem::path& p, const std::string& bytes = "not really audio") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  age(p, 60s);
}

// Root reads every folder whatever its mode: the calling thread gives up that right while
// the object lives, so that a folder without permissions is unreadable to its scans.
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutReadOverride() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

struct Library {
  test::TempDir dir;
  std::unique_ptr<server> s;

  Library() {
    auto made = newServer(dir / "config" / "companion.json", "http://127.0.0.1:8085");
    EXPECT_TRUE(made);
    s = std::move(*made);
    s->periods.retryDelay = 50ms;
  }
  std::filesystem::path music(const std::string& rel = "") const {
    return rel.empty() ? dir / "music" : dir / "music" / rel;
  }
  void folders(std::vector<std::string> f) {
    std::lock_guard lock(s->mu);
    s->config.Folders = std::move(f);
  }
  void pair() {
    std::lock_guard lock(s->mu);
    s->account.credentials.AccountID = 1;
  }
  engineState state() {
    std::lock_guard lock(s->mu);
    return s->library.state;
  }
  std::shared_ptr<const fileTable> files() {
    std::lock_guard lock(s->mu);
    return s->library.files;
  }
  std::vector<std::string> refs() {
    std::vector<std::string> out;
    for (const auto& f : *state().Snapshot->Files) out.push_back(f->Ref.str());
    return out;
  }
  std::string ref(const std::filesystem::path& p) {
    return fileReference(s->config.DeviceID, p.string());
  }
  std::filesystem::path statePath() const { return s->configPath.string() + ".index.json"; }
  std::optional<ScanReason> waitWake(std::chrono::milliseconds limit = 5s) {
    return s->wake.takeUntil(std::stop_token{}, std::chrono::steady_clock::now() + limit);
  }
};

TEST(ScanEngine, FirstScanIndexesTagsAndQueuesUpload) {
  Library lib;
  auto song = lib.music("Artist/Album/01 Song.mp3");
  std::filesystem::create_directories(song.parent_path());
  ASSERT_TRUE(test::makeTone(song, test::toneKind::mp3));
  ASSERT_TRUE(test::writeTags(song, test::tagKind::id3v24,
                              {.title = "Real Title",
                               .artist = "Real Artist",
                               .album = "LP",
                               .date = "2019",
                               .track = "3/12",
                               .disc = "1/2",
                               .picture = test::samplePicture()}));
  age(song, 60s);
  touchFile(lib.music("Other - Named.flac"));
  lib.folders({lib.music().string()});

  scanNow(*lib.s, ScanReason::Startup);

  auto st = lib.state();
  const auto& files = *st.Snapshot->Files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_LT(files[0]->Ref, files[1]->Ref);
  auto found = std::find_if(files.begin(), files.end(), [](auto& f) { return f->Format == "mp3"; });
  ASSERT_NE(found, files.end());
  const auto& tagged = *found;
  EXPECT_EQ(tagged->Ref, lib.ref(song));
  EXPECT_EQ(tagged->Title, "Real Title");
  EXPECT_EQ(tagged->Artist, "Real Artist");
  EXPECT_EQ(tagged->Year, 2019);
  EXPECT_EQ(tagged->TrackNumber, 3);
  EXPECT_EQ(tagged->DiscNumber, 1);
  EXPECT_TRUE(tagged->HasArtwork);
  EXPECT_EQ(tagged->MetadataSource, "embedded");
  EXPECT_GT(tagged->DurationMs, 0);
  EXPECT_EQ(tagged->AudioCodec, "mp3");
  EXPECT_TRUE(tagged->Available);
  EXPECT_EQ(tagged->FolderRef, folderReference(lib.s->config.DeviceID, lib.music().string()));
  auto named =
      std::find_if(files.begin(), files.end(), [](auto& f) { return f->Format == "flac"; });
  ASSERT_NE(named, files.end());
  EXPECT_EQ((*named)->Artist, "Other");
  EXPECT_EQ((*named)->Title, "Named");

  EXPECT_EQ(st.Task.Phase, TaskPhase::Unpaired);
  EXPECT_EQ(st.Task.Message, "Connect this computer to sync your music");
  EXPECT_EQ(st.Task.Total, 2);
  EXPECT_EQ(st.Task.Processed, 2);
  EXPECT_EQ(st.Task.NewFiles, 2);
  ASSERT_TRUE(st.Pending);
  EXPECT_EQ(st.Pending->ID.size(), 32u);
  EXPECT_EQ(st.Task.ScanID, st.Pending->ID);
  EXPECT_EQ(st.Task.LastScan, st.Snapshot->ScannedAt);
  ASSERT_GE(st.Activity.size(), 2u);
  EXPECT_EQ(st.Activity[0].Message, "Scan finished: 2 files, 0 issues");
  EXPECT_EQ(st.Activity[1].Message, "Found 2 new songs; identifying music");
  EXPECT_EQ(lib.files()->find(lib.ref(song))->path, song.string());
  EXPECT_TRUE(std::filesystem::exists(lib.statePath()));
  EXPECT_TRUE(lib.s->syncWake.tryTake()) << "a saved scan wakes the sync worker";
}

TEST(ScanEngine, NewSongWordingAndNotification) {
  for (int n : {1, 3}) {
    Library lib;
    std::vector<std::string> posted;
    lib.s->desktop.postNotification = [&](const std::string& t, const std::string& b) {
      posted.push_back(t + "|" + b);
    };
    for (int i = 0; i < n; ++i) touchFile(lib.music("s" + std::to_string(i) + ".ogg"));
    lib.folders({lib.music().string()});
    scanNow(*lib.s, ScanReason::FolderChanged);
    auto st = lib.state();
    std::string songs = n == 1 ? "1 new song" : "3 new songs";
    EXPECT_EQ(st.Activity[1].Message, "Found " + songs + "; identifying music");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], "New music found|" + songs +
                             " found. Reading tags, then matching artist, album and artwork\u2026");
  }
}

// A periodic scan, and one the folder watcher asked for (a write that changed no song), end
// at the change test when nothing changed.
TEST(ScanEngine, ReconcileOfUnchangedLibraryDoesNothingAndManualRefreshQueues) {
  Library lib;
  touchFile(lib.music("a.mp3"));
  touchFile(lib.music("cache.tmp"));
  lib.folders({lib.music().string()});
  scanNow(*lib.s, ScanReason::Startup);
  ASSERT_TRUE(lib.s->syncWake.tryTake());
  auto before = lib.state();
  std::filesystem::remove(lib.statePath());
  {
    std::lock_guard lock(lib.s->mu);
    lib.s->library.state.Pending.reset();
    lib.s->library.state.Task.Phase = TaskPhase::Matching;  // a phase no scan sets
  }

  for (ScanReason reason : {ScanReason::Reconcile, ScanReason::FolderChanged}) {
    SCOPED_TRACE(static_cast<int>(reason));
    touchFile(lib.music("cache.tmp"), "rewritten by a browser");
    scanNow(*lib.s, reason);
    auto after = lib.state();
    EXPECT_EQ(after.Task.Phase, TaskPhase::Matching);
    EXPECT_EQ(after.Activity.size(), before.Activity.size());
    EXPECT_EQ(after.Snapshot, before.Snapshot) << "nothing installed";
    EXPECT_FALSE(std::filesystem::exists(lib.statePath())) << "nothing written";
    EXPECT_FALSE(lib.s->syncWake.tryTake()) << "no sync pass";
  }

  scanNow(*lib.s, ScanReason::Startup);  // same library, no reason to upload again
  EXPECT_FALSE(lib.state().Pending);

  scanNow(*lib.s, ScanReason::ManualRefresh);
  auto refreshed = lib.state();
  ASSERT_TRUE(refreshed.Pending);
  EXPECT_NE(refreshed.Pending->ID, before.Pending->ID);
  EXPECT_EQ(refreshed.Task.Phase, TaskPhase::Unpaired);
  lib.pair();
  scanNow(*lib.s, ScanReason::Paired);
  EXPECT_EQ(lib.state().Task.Phase, TaskPhase::Syncing);
  EXPECT_EQ(lib.state().Task.Message, "Updating your collection");
}

// Pairing owes the new account one upload of the inventory. A scan of an unchanged library
// settles it with a new scan ID only when no upload of that inventory is pending already, and
// makes none once an upload has completed; a refresh the user asked for always makes one.
TEST(ScanEngine, AnUploadOwedAfterPairingIsMadeOnce) {
  const struct {
    const char* name;
    ScanReason reason;
    bool owed;
    bool pending;
    bool newId;  // whether the scan replaces the pending scan (or makes one)
  } cases[] = {
      {"paired, upload waiting", ScanReason::Paired, true, true, false},
      {"paired, nothing waiting", ScanReason::Paired, true, false, true},
      {"restart after a quit, nothing waiting", ScanReason::Startup, true, false, true},
      {"paired, already uploaded", ScanReason::Paired, false, false, false},
      {"folder changed, already uploaded", ScanReason::FolderChanged, false, false, false},
      {"refresh, upload waiting", ScanReason::ManualRefresh, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    touchFile(lib.music("a.mp3"));
    lib.folders({lib.music().string()});
    lib.pair();
    scanNow(*lib.s, ScanReason::Startup);
    const auto first = lib.state();
    ASSERT_TRUE(first.Pending);
    {
      std::lock_guard lock(lib.s->mu);
      if (!c.pending) {  // as a completed upload leaves it
        lib.s->library.state.Pending.reset();
        lib.s->library.state.Task.Phase = TaskPhase::Ready;
      }
      lib.s->library.state.UploadOwed = c.owed;
    }

    scanNow(*lib.s, c.reason);

    const auto st = lib.state();
    EXPECT_EQ(st.UploadOwed, c.owed) << "only a completed upload settles it";
    if (c.newId) {
      ASSERT_TRUE(st.Pending);
      EXPECT_NE(st.Pending->ID, first.Pending->ID);
      EXPECT_EQ(st.Task.ScanID, st.Pending->ID);
      EXPECT_EQ(st.Task.Phase, TaskPhase::Syncing);
    } else if (c.pending) {
      ASSERT_TRUE(st.Pending);
      EXPECT_EQ(st.Pending->ID, first.Pending->ID);
      EXPECT_EQ(st.Task.ScanID, first.Pending->ID);
      EXPECT_EQ(st.Task.Phase, TaskPhase::Syncing);
    } else {
      EXPECT_FALSE(st.Pending);
      EXPECT_EQ(st.Task.ScanID, first.Pending->ID);
      EXPECT_EQ(st.Task.Phase, TaskPhase::Ready);
    }
  }
}

TEST(ScanEngine, ChangesAreNoticed) {
  Library lib;
  touchFile(lib.music("keep.mp3"));
  touchFile(lib.music("gone.mp3"));
  touchFile(lib.music("old name.mp3"));
  touchFile(lib.music("touched.mp3"));
  lib.folders({lib.music().string()});
  // As the scan worker does: the lists of the first scan serve the second.
  scanBuffers buffers;
  scanNow(*lib.s, ScanReason::Startup, buffers);
  auto first = lib.state();
  SharedText touchedStamp = first.Cache->at(lib.ref(lib.music("touched.mp3"))).Stamp;

  std::filesystem::remove(lib.music("gone.mp3"));
  std::filesystem::rename(lib.music("old name.mp3"), lib.music("new name.mp3"));
  age(lib.music("touched.mp3"), 30s);
  scanNow(*lib.s, ScanReason::Reconcile, buffers);

  auto st = lib.state();
  EXPECT_EQ(st.Cache->count(lib.ref(lib.music("gone.mp3"))), 0u);
  EXPECT_FALSE(lib.files()->find(lib.ref(lib.music("gone.mp3"))));
  EXPECT_EQ(st.Cache->count(lib.ref(lib.music("old name.mp3"))), 0u);
  EXPECT_EQ(st.Cache->count(lib.ref(lib.music("new name.mp3"))), 1u);
  EXPECT_NE(st.Cache->at(lib.ref(lib.music("touched.mp3"))).Stamp, touchedStamp);
  EXPECT_EQ(st.Task.NewFiles, 1) << "the renamed file counts as new";
  ASSERT_TRUE(st.Pending);
  EXPECT_NE(st.Pending->ID, first.Pending->ID);
  EXPECT_EQ(st.Snapshot->Files->size(), 3u);
}

// One change at a time among many unchanged files, the file count kept where it can be: the
// reconcile scan must notice each of them by itself.
TEST(ScanEngine, ReconcileNoticesEachChangeAlone) {
  struct change {
    const char* name;
    std::function<void(Library&)> apply;
  };
  const std::vector<change> changes = {
      {"modification time", [](Library& l) { age(l.music("07.mp3"), 30s); }},
      {"size", [](Library& l) { touchFile(l.music("07.mp3"), "longer than it was before"); }},
      {"rename",
       [](Library& l) { std::filesystem::rename(l.music("07.mp3"), l.music("07 renamed.mp3")); }},
      {"swap for another",
       [](Library& l) {
         std::filesystem::remove(l.music("07.mp3"));
         touchFile(l.music("zz new.mp3"));
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    Library lib;
    for (int i = 0; i < 15; ++i) touchFile(lib.music(fmt::format("{:02}.mp3", i)));
    lib.folders({lib.music().string()});
    scanNow(*lib.s, ScanReason::Startup);
    auto before = lib.state();
    c.apply(lib);
    scanNow(*lib.s, ScanReason::Reconcile);
    EXPECT_NE(lib.state().Snapshot, before.Snapshot);
    EXPECT_EQ(lib.state().Snapshot->Files->size(), 15u);
  }
}

// A change that leaves every file as it was but adds a folder or an issue is still a change.
TEST(ScanEngine, ReconcileNoticesANewFolderOrANewIssue) {
  const struct {
    const char* name;
    std::int64_t folderCount;
    std::vector<std::string> issues;
  } cases[] = {
      {"new empty folder", 2, {}},
      {"newly unreadable subfolder", 1, {"An item in a selected folder could not be read."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    touchFile(lib.music("a.mp3"));
    std::filesystem::create_directories(lib.music("locked"));
    std::filesystem::create_directories(lib.dir / "empty");
    lib.folders({lib.music().string()});
    scanNow(*lib.s, ScanReason::Startup);
    const auto before = lib.state();

    if (c.folderCount == 2) lib.folders({lib.music().string(), (lib.dir / "empty").string()});
    if (!c.issues.empty())
      std::filesystem::permissions(lib.music("locked"), std::filesystem::perms::none);
    {
      WithoutReadOverride asUser;
      scanNow(*lib.s, ScanReason::Reconcile);
    }
    const auto after = lib.state();
    ASSERT_NE(after.Snapshot, before.Snapshot) << "the scan went past the change test";
    EXPECT_EQ(after.Snapshot->FolderCount, c.folderCount);
    EXPECT_EQ(*after.Snapshot->Issues, c.issues);
    ASSERT_EQ(after.Snapshot->Files->size(), 1u);
    EXPECT_EQ(*after.Snapshot->Files->front(), *before.Snapshot->Files->front());
    EXPECT_EQ(after.Activity.front().Message,
              fmt::format("Scan finished: 1 files, {} issues", c.issues.size()));
    std::filesystem::permissions(lib.music("locked"), std::filesystem::perms::owner_all);
  }
}

TEST(ScanEngine, NestedFoldersListEachFileOnceUnderTheFirstFolder) {
  struct Listed {
    std::string relative;  // below the library's folder
    std::string root;      // the configured folder it is listed under, below the library's folder
  };
  const struct {
    const char* name;
    std::vector<std::string> folders;  // below the library's folder; "." is the folder itself
    std::vector<Listed> listed;
  } cases[] = {
      {"inner folder first",
       {"music/inner", "music"},
       {{"music/inner/A - a.mp3", "music/inner"}, {"music/B - b.mp3", "music"}}},
      {"outer folder first, inner one last",
       {"music", "other", "music/inner"},
       {{"music/inner/A - a.mp3", "music"},
        {"music/B - b.mp3", "music"},
        {"other/C - c.flac", "other"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    touchFile(lib.dir / "music/inner/A - a.mp3", "aaaa");
    touchFile(lib.dir / "music/B - b.mp3", "bb");
    touchFile(lib.dir / "other/C - c.flac", "c");
    std::vector<std::string> folders;
    for (const auto& f : c.folders) folders.push_back((lib.dir / f).string());
    lib.folders(folders);
    scanNow(*lib.s, ScanReason::Startup);

    auto st = lib.state();
    auto table = lib.files();
    std::vector<inventoryFile> expected;
    for (const auto& l : c.listed) {
      const auto path = lib.dir / l.relative;
      const std::string stem = path.stem().string();
      const std::string ref = lib.ref(path);
      const auto& entry = st.Cache->at(ref);
      EXPECT_EQ(entry.Path, path.string());
      EXPECT_EQ(entry.Root, (lib.dir / l.root).string());
      struct stat sb;
      ASSERT_EQ(::stat(path.c_str(), &sb), 0);
      EXPECT_EQ(entry.Stamp,
                fileStamp(sb.st_size,
                          Time{sb.st_mtim.tv_sec, static_cast<std::int32_t>(sb.st_mtim.tv_nsec)}));
      const auto served = table->find(ref);
      ASSERT_TRUE(served);
      EXPECT_EQ(served->path, path.string());
      EXPECT_EQ(served->root, (lib.dir / l.root).string());
      EXPECT_EQ(served->format, path.extension().string().substr(1));
      inventoryFile m;
      m.Ref = ref;
      m.FolderRef = folderReference(lib.s->config.DeviceID, (lib.dir / l.root).string());
      m.Artist = stem.substr(0, stem.find(" - "));
      m.Title = stem.substr(stem.find(" - ") + 3);
      m.MetadataSource = "filename";
      m.Format = path.extension().string().substr(1);
      m.SizeBytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
      probeAudio(path.string()).applyTo(m);
      m.Available = true;
      expected.push_back(m);
    }
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.Ref < b.Ref; });
    std::vector<inventoryFile> listed;
    for (const auto& f : *st.Snapshot->Files) listed.push_back(*f);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(st.Cache->size(), expected.size());
  }
}

TEST(ScanEngine, FileStillBeingCopiedIsRetried) {
  Library lib;
  lib.folders({lib.music().string()});
  touchFile(lib.music("old.mp3"));
  scanNow(*lib.s, ScanReason::Startup);
  auto oldEntry = lib.state().Cache->at(lib.ref(lib.music("old.mp3")));

  // A new file and a rewritten known file, both modified 1 s ago.
  touchFile(lib.music("fresh.mp3"));
  age(lib.music("fresh.mp3"), 1s);
  touchFile(lib.music("old.mp3"), "rewritten and longer");
  age(lib.music("old.mp3"), 1s);
  scanNow(*lib.s, ScanReason::FolderChanged);
  auto st = lib.state();
  EXPECT_EQ(st.Cache->count(lib.ref(lib.music("fresh.mp3"))), 0u);
  EXPECT_EQ(st.Cache->at(lib.ref(lib.music("old.mp3"))).Stamp, oldEntry.Stamp)
      << "old record kept meanwhile";
  EXPECT_EQ(*st.Snapshot->Issues,
            (std::vector<std::string>{"A music file is still being copied; it will be retried.",
                                      "A music file is still being copied; it will be retried."}));
  EXPECT_EQ(st.Task.NewFiles, 0);
  EXPECT_EQ(lib.waitWake(), ScanReason::CopyFinished);

  scanNow(*lib.s, ScanReason::Manual);
  st = lib.state();
  EXPECT_EQ(st.Cache->count(lib.ref(lib.music("fresh.mp3"))), 1u);
  EXPECT_EQ(st.Task.NewFiles, 1) << "with the reason manual every new file counts at once";
  EXPECT_TRUE(st.Snapshot->Issues->empty());
}

TEST(ScanEngine, UnreachableFolderKeepsRecordsUntilItReturns) {
  Library lib;
  std::filesystem::create_directories(lib.music());
  ASSERT_TRUE(test::makeTone(lib.music("a.mp3"), test::toneKind::mp3));
  ASSERT_TRUE(test::writeTags(lib.music("a.mp3"), test::tagKind::id3v24, titled("Before", "Old")));
  age(lib.music("a.mp3"), 60s);
  lib.folders({lib.music().string()});
  scanNow(*lib.s, ScanReason::Startup);
  auto ref = lib.ref(lib.music("a.mp3"));
  auto original = lib.state().Cache->at(ref);

  std::filesystem::rename(lib.music(), lib.dir / "unplugged");
  scanNow(*lib.s, ScanReason::Reconcile);
  auto st = lib.state();
  ASSERT_EQ(st.Snapshot->Files->size(), 1u);
  EXPECT_FALSE((*st.Snapshot->Files)[0]->Available);
  EXPECT_EQ(*st.Snapshot->Issues,
            std::vector<std::string>{
                "A selected music folder is inaccessible. Previous file records retained."});
  EXPECT_EQ(lib.files()->find(ref)->root, lib.music().string());

  // Meanwhile its tags change, but neither its size nor its modification time does: the file
  // is not read again when the folder returns.
  const auto away = lib.dir / "unplugged" / "a.mp3";
  struct stat was;
  ASSERT_EQ(::stat(away.c_str(), &was), 0);
  ASSERT_TRUE(test::writeTags(away, test::tagKind::id3v24, titled("Afters", "New")));
  const timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, away.c_str(), times, 0), 0);
  ASSERT_EQ(std::filesystem::file_size(away), static_cast<std::uintmax_t>(was.st_size));

  std::filesystem::rename(lib.dir / "unplugged", lib.music());
  scanNow(*lib.s, ScanReason::Reconcile);
  auto back = lib.state().Cache->at(ref);
  EXPECT_TRUE(back.Metadata->Available);
  EXPECT_EQ(back.Stamp, original.Stamp);
  EXPECT_EQ(*back.Metadata, *original.Metadata) << "not read again";
  EXPECT_EQ(back.Metadata->Title, "Before");
  EXPECT_EQ(back.Metadata->Artist, "Old");
}

TEST(ScanEngine, NoFoldersWhenPaired) {
  Library lib;
  lib.pair();
  scanNow(*lib.s, ScanReason::Startup);
  {
    std::lock_guard lock(lib.s->mu);
    lib.s->library.state.Pending.reset();
  }
  scanNow(*lib.s, ScanReason::Startup);
  auto st = lib.state();
  EXPECT_EQ(st.Snapshot->FolderCount, 0);
  ASSERT_TRUE(st.Snapshot->Files);
  EXPECT_TRUE(st.Snapshot->Files->empty());
  EXPECT_EQ(st.Task.Phase, TaskPhase::Ready);
  EXPECT_EQ(st.Task.Message, "Watching 0 music folders");
  lib.folders({lib.music().string()});
  std::filesystem::create_directories(lib.music());
  scanNow(*lib.s, ScanReason::ManualRefresh);
  lib.s->library.state.Pending.reset();
  scanNow(*lib.s, ScanReason::FolderAdded);
  EXPECT_EQ(lib.state().Task.Message, "Watching 1 music folder");
}

// Standard error of this process, into a file, while the object lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(std::filesystem::path to) : path_(std::move(to)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // The lines written so far that contain `text`.
  int count(const std::string& text) const {
    std::ifstream in(path_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// A disk that fails the save of a scan: the scan stays in memory with its pending upload, and
// the save alone is tried again, more and more slowly, until it works; meanwhile the task
// says so, the upload waits, no temporary file is left, and the log has one line for the
// failure and one for the recovery.
TEST(ScanEngine, FailedSaveKeepsThePendingUploadAndRetriesTheSaveAlone) {
  Library lib;
  lib.pair();
  lib.s->periods.retryDelay = 20ms;
  lib.s->periods.saveRetryLongest = 80ms;
  touchFile(lib.music("a.mp3"));
  lib.folders({lib.music().string()});
  CapturedStderr log(lib.dir / "stderr.txt");
  const int failedBefore = test::fileSyncFailures();
  std::optional<test::FailingFileSyncs> failing(EIO);
  scanNow(*lib.s, ScanReason::Startup);
  auto st = lib.state();
  EXPECT_EQ(st.Task.Phase, TaskPhase::Error);
  EXPECT_EQ(st.Task.Message, "Scan could not be saved locally; it will be retried");
  ASSERT_TRUE(st.Pending) << "the upload is kept";
  EXPECT_EQ(st.Task.ScanID, st.Pending->ID);
  EXPECT_EQ(st.Snapshot->Files->size(), 1u) << "the new snapshot stays in use";
  EXPECT_FALSE(lib.s->syncWake.tryTake());

  EXPECT_TRUE(test::eventually([&] { return test::fileSyncFailures() >= failedBefore + 5; }))
      << "the save is tried again";
  st = lib.state();
  EXPECT_EQ(st.Task.Phase, TaskPhase::Error);
  EXPECT_EQ(st.Task.Message, "Scan could not be saved locally; it will be retried");
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(lib.statePath().parent_path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"companion.json"}) << "no temporary file is left";
  EXPECT_EQ(log.count("Engine state could not be saved: sync "), 1);

  failing.reset();
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(lib.statePath()); }));
  EXPECT_TRUE(test::eventually([&] { return lib.state().Task.Phase == TaskPhase::Syncing; }));
  st = lib.state();
  EXPECT_EQ(st.Task.Message, "Updating your collection");
  ASSERT_TRUE(st.Pending);
  auto saved = decodeState(*readFile(lib.statePath()));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->Pending);
  EXPECT_EQ(saved->Pending->ID, st.Pending->ID) << "the scan that failed to save, not a new one";
  EXPECT_TRUE(lib.s->syncWake.tryTake()) << "the upload goes ahead";
  EXPECT_FALSE(lib.s->wake.tryTake()) << "no scan again";
  EXPECT_EQ(log.count("Engine state could not be saved"), 1);
  EXPECT_EQ(log.count("Engine state saved again"), 1);
  int finished = 0;
  for (const auto& a : st.Activity) finished += a.Message.starts_with("Scan finished");
  EXPECT_EQ(finished, 1);
}

// A music folder that is an empty mount point (the drive not mounted), where no file system
// was recorded for it, is a folder that cannot be reached, also after a restart: its tracks stay,
// unavailable. The drive back with the same files makes them available again, not read again and
// not announced as new.
TEST(ScanEngine, EmptyFolderThatHeldSongsIsADriveNotMounted) {
  Library lib;
  std::filesystem::create_directories(lib.music());
  ASSERT_TRUE(test::makeTone(lib.music("a.mp3"), test::toneKind::mp3));
  ASSERT_TRUE(test::writeTags(lib.music("a.mp3"), test::tagKind::id3v24, titled("Song", "Band")));
  age(lib.music("a.mp3"), 60s);
  lib.folders({lib.music().string()});
  scanNow(*lib.s, ScanReason::Startup);
  const auto ref = lib.ref(lib.music("a.mp3"));
  const cachedEntry original = lib.state().Cache->at(ref);
  ASSERT_TRUE(original.Metadata->Available);

  // A state file from before folders' file systems were recorded: the mount point left
  // behind, here on the same file system, is told by its emptiness alone.
  {
    std::lock_guard lock(lib.s->mu);
    lib.s->library.state.FolderDevices.clear();
  }
  std::filesystem::rename(lib.music(), lib.dir / "drive");
  std::filesystem::create_directories(lib.music());  // the mount point left behind
  const std::vector<std::string> issue{
      "A selected music folder is inaccessible. Previous file records retained."};
  auto expectKept = [&](server& s) {
    engineState st;
    {
      std::lock_guard lock(s.mu);
      st = s.library.state;
    }
    ASSERT_EQ(st.Snapshot->Files->size(), 1u);
    inventoryFile expected = *original.Metadata;
    expected.Available = false;
    EXPECT_EQ(*(*st.Snapshot->Files)[0], expected);
    EXPECT_EQ(*st.Snapshot->Issues, issue);
    EXPECT_EQ(st.Cache->at(ref).Stamp, original.Stamp);
  };
  scanNow(*lib.s, ScanReason::Reconcile);
  expectKept(*lib.s);

  // A restart while the drive is away.
  auto again = newServer(lib.s->configPath, "http://127.0.0.1:8085");
  ASSERT_TRUE(again);
  server& s = **again;
  ASSERT_TRUE(restoreState(s));
  {
    std::lock_guard lock(s.mu);
    s.config.Folders = {lib.music().string()};
  }
  std::vector<std::string> posted;
  s.desktop.postNotification = [&](const std::string& t, const std::string&) {
    posted.push_back(t);
  };
  scanNow(s, ScanReason::Startup);
  expectKept(s);

  std::filesystem::remove(lib.music());
  std::filesystem::rename(lib.dir / "drive", lib.music());
  scanNow(s, ScanReason::FolderChanged);
  engineState st;
  {
    std::lock_guard lock(s.mu);
    st = s.library.state;
  }
  ASSERT_EQ(st.Snapshot->Files->size(), 1u);
  EXPECT_EQ(*(*st.Snapshot->Files)[0], *original.Metadata) << "available again, as it was";
  EXPECT_TRUE(st.Snapshot->Issues->empty());
  EXPECT_EQ(st.Task.NewFiles, 0);
  int found = 0;
  for (const auto& a : st.Activity) found += a.Message.starts_with("Found");
  EXPECT_EQ(found, 1) << "the first scan's line alone";
  EXPECT_TRUE(posted.empty());
}

// A folder its owner emptied, on the file system it always lay on, is no drive missing: its
// records go, without an issue, also after a restart.
TEST(ScanEngine, EmptiedFolderOnItsOwnFileSystemLosesItsRecords) {
  Library lib;
  touchFile(lib.music("Band - Song.mp3"));
  touchFile(lib.music("Sub/Band - Other.mp3"));
  lib.folders({lib.music().string()});
  scanNow(*lib.s, ScanReason::Startup);
  ASSERT_EQ(lib.state().Snapshot->Files->size(), 2u);
  const auto devices = lib.state().FolderDevices;
  ASSERT_EQ(devices.size(), 1u);

  std::filesystem::remove_all(lib.music("Sub"));
  std::filesystem::remove(lib.music("Band - Song.mp3"));
  auto expectEmpty = [&](server& s) {
    engineState st;
    {
      std::lock_guard lock(s.mu);
      st = s.library.state;
    }
    EXPECT_TRUE(st.Snapshot->Files->empty());
    EXPECT_TRUE(st.Snapshot->Issues->empty());
    EXPECT_TRUE(st.Cache->empty());
    EXPECT_EQ(st.FolderDevices, devices);
  };
  scanNow(*lib.s, ScanReason::Reconcile);
  expectEmpty(*lib.s);

  auto again = newServer(lib.s->configPath, "http://127.0.0.1:8085");
  ASSERT_TRUE(again);
  server& s = **again;
  ASSERT_TRUE(restoreState(s));
  {
    std::lock_guard lock(s.mu);
    s.config.Folders = {lib.music().string()};
  }
  scanNow(s, ScanReason::Startup);
  expectEmpty(s);
}

// A folder whose drive is not mounted, but whose mount point is not empty either (a file left
// on the system disk): it now lies on another file system, with no song, and is taken for
// the drive not mounted, also after a restart.
TEST(ScanEngine, FolderOnAnotherFileSystemWithoutSongsIsADriveNotMounted) {
  Library lib;
  std::filesystem::create_directories(lib.music());
  std::ofstream(lib.music("README.txt")) << "mount the music drive here";
  test::TmpfsMount drive(lib.music());
  if (auto refused = drive.mount(); !refused.empty())
    GTEST_SKIP() << "needs the right to mount: " << refused;
  touchFile(lib.music("Band - Song.mp3"));
  lib.folders({lib.music().string()});
  scanNow(*lib.s, ScanReason::Startup);
  const auto ref = lib.ref(lib.music("Band - Song.mp3"));
  const cachedEntry original = lib.state().Cache->at(ref);

  auto again = newServer(lib.s->configPath, "http://127.0.0.1:8085");
  ASSERT_TRUE(again);
  server& s = **again;
  ASSERT_TRUE(restoreState(s));
  {
    std::lock_guard lock(s.mu);
    s.config.Folders = {lib.music().string()};
  }
  ASSERT_TRUE(drive.unmount());
  scanNow(s, ScanReason::Reconcile);
  engineState st;
  {
    std::lock_guard lock(s.mu);
    st = s.library.state;
  }
  ASSERT_EQ(st.Snapshot->Files->size(), 1u);
  inventoryFile expected = *original.Metadata;
  expected.Available = false;
  EXPECT_EQ(*(*st.Snapshot->Files)[0], expected);
  EXPECT_EQ(*st.Snapshot->Issues,
            std::vector<std::string>{
                "A selected music folder is inaccessible. Previous file records retained."});
}

// A subfolder that cannot be listed (no permission here; a failing disk or a share that times
// out alike) keeps the records beneath it, unavailable, as a whole folder that fails does.
TEST(ScanEngine, UnlistableSubfolderKeepsItsRecordsUnavailable) {
  Library lib;
  touchFile(lib.music("Good/Artist - One.mp3"));
  touchFile(lib.music("Bad/Artist - Two.mp3"));
  touchFile(lib.music("Bad/Deeper/Artist - Three.mp3"));
  lib.folders({lib.music().string()});
  std::vector<std::string> posted;
  lib.s->desktop.postNotification = [&](const std::string& t, const std::string&) {
    posted.push_back(t);
  };
  scanNow(*lib.s, ScanReason::Startup);
  const auto before = lib.state();
  ASSERT_EQ(before.Snapshot->Files->size(), 3u);
  const auto badRef = lib.ref(lib.music("Bad/Artist - Two.mp3"));
  const auto deeperRef = lib.ref(lib.music("Bad/Deeper/Artist - Three.mp3"));

  ASSERT_EQ(::chmod(lib.music("Bad").c_str(), 0), 0);
  {
    WithoutReadOverride unprivileged;
    scanNow(*lib.s, ScanReason::Reconcile);
  }
  ASSERT_EQ(::chmod(lib.music("Bad").c_str(), 0755), 0);
  auto st = lib.state();
  ASSERT_EQ(st.Snapshot->Files->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    inventoryFile expected = *(*before.Snapshot->Files)[i];
    expected.Available = expected.Ref != badRef && expected.Ref != deeperRef;
    EXPECT_EQ(*(*st.Snapshot->Files)[i], expected);
  }
  EXPECT_EQ(*st.Snapshot->Issues,
            std::vector<std::string>{"An item in a selected folder could not be read."});
  EXPECT_EQ(lib.files()->find(badRef)->path, lib.music("Bad/Artist - Two.mp3").string());

  scanNow(*lib.s, ScanReason::Reconcile);
  st = lib.state();
  ASSERT_EQ(st.Snapshot->Files->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(*(*st.Snapshot->Files)[i], *(*before.Snapshot->Files)[i]);
  EXPECT_EQ(posted.size(), 1u) << "only the first scan found new songs";
}

// A file that cannot be opened after the walk found it is not cached under its new stamp:
// a changed file keeps its old record (out of reach for now), a new one has none, and the
// next scan reads both. The new one is announced once, not at every scan that fails to read
// it.
TEST(ScanEngine, FileThatCannotBeOpenedIsReadAtTheNextScan) {
  Library lib;
  std::filesystem::create_directories(lib.music());
  const auto known = lib.music("known.mp3");
  const auto added = lib.music("added.mp3");
  ASSERT_TRUE(test::makeTone(known, test::toneKind::mp3));
  ASSERT_TRUE(test::writeTags(known, test::tagKind::id3v24, titled("Before", "Band")));
  age(known, 60s);
  lib.folders({lib.music().string()});
  std::vector<std::string> posted;
  lib.s->desktop.postNotification = [&](const std::string& t, const std::string&) {
    posted.push_back(t);
  };
  scanNow(*lib.s, ScanReason::Startup);
  const cachedEntry original = lib.state().Cache->at(lib.ref(known));

  ASSERT_TRUE(
      test::writeTags(known, test::tagKind::id3v24, titled("After a longer title", "Band")));
  age(known, 30s);
  ASSERT_TRUE(test::makeTone(added, test::toneKind::mp3));
  ASSERT_TRUE(test::writeTags(added, test::tagKind::id3v24, titled("Added", "Band")));
  age(added, 30s);
  ASSERT_EQ(::chmod(known.c_str(), 0), 0);
  ASSERT_EQ(::chmod(added.c_str(), 0), 0);
  for (ScanReason reason : {ScanReason::FolderChanged, ScanReason::Reconcile}) {
    SCOPED_TRACE(static_cast<int>(reason));
    {
      WithoutReadOverride unprivileged;
      scanNow(*lib.s, reason);
    }
    auto st = lib.state();
    ASSERT_EQ(st.Cache->size(), 1u) << "nothing of the added file";
    const cachedEntry& kept = st.Cache->at(lib.ref(known));
    EXPECT_EQ(kept.Stamp, original.Stamp);
    inventoryFile expected = *original.Metadata;
    expected.Available = false;
    EXPECT_EQ(*kept.Metadata, expected);
    EXPECT_EQ(*st.Snapshot->Issues,
              std::vector<std::string>(2, "An item in a selected folder could not be read."));
  }
  EXPECT_EQ(posted.size(), 2u) << "the first scan's song, then the added one once";

  ASSERT_EQ(::chmod(known.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(added.c_str(), 0644), 0);
  scanNow(*lib.s, ScanReason::Reconcile);
  auto st = lib.state();
  ASSERT_EQ(st.Snapshot->Files->size(), 2u);
  EXPECT_EQ(st.Cache->at(lib.ref(known)).Metadata->Title, "After a longer title");
  EXPECT_TRUE(st.Cache->at(lib.ref(known)).Metadata->Available);
  EXPECT_EQ(st.Cache->at(lib.ref(added)).Metadata->Title, "Added");
  EXPECT_TRUE(st.Snapshot->Issues->empty());
  EXPECT_EQ(posted.size(), 2u);
}

// A file that cannot be opened is told of once. While it keeps its stamp and still cannot be
// opened, the periodic scans find nothing changed: they write nothing, add no activity line,
// set no phase and wake no upload. A new stamp is a change; made readable by its mode alone
// (which leaves the stamp as it was), it is read by the next periodic scan.
TEST(ScanEngine, UnreadableFileIsNoChangeUntilItsStampChangesOrItOpens) {
  Library lib;
  std::filesystem::create_directories(lib.music());
  const auto known = lib.music("known.mp3");
  const auto added = lib.music("added.mp3");
  ASSERT_TRUE(test::makeTone(known, test::toneKind::mp3));
  ASSERT_TRUE(test::writeTags(known, test::tagKind::id3v24, titled("Before", "Band")));
  age(known, 60s);
  lib.folders({lib.music().string()});
  std::vector<std::string> posted;
  lib.s->desktop.postNotification = [&](const std::string& t, const std::string&) {
    posted.push_back(t);
  };
  scanNow(*lib.s, ScanReason::Startup);
  ASSERT_TRUE(
      test::writeTags(known, test::tagKind::id3v24, titled("After a longer title", "Band")));
  age(known, 30s);
  ASSERT_TRUE(test::makeTone(added, test::toneKind::mp3));
  ASSERT_TRUE(test::writeTags(added, test::tagKind::id3v24, titled("Added", "Band")));
  age(added, 30s);
  ASSERT_EQ(::chmod(known.c_str(), 0), 0);
  ASSERT_EQ(::chmod(added.c_str(), 0), 0);
  auto unprivilegedScan = [&](ScanReason reason) {
    WithoutReadOverride unprivileged;
    scanNow(*lib.s, reason);
  };
  auto messages = [](const engineState& st) {
    std::vector<std::string> out;
    for (const auto& a : st.Activity) out.push_back(a.Message);
    return out;
  };
  const std::vector<std::string> twoUnreadable(2,
                                               "An item in a selected folder could not be read.");
  // From a scan that told of both files on: the state file gone and a phase no scan sets, so
  // that anything a scan did would show.
  auto settle = [&] {
    (void)lib.s->syncWake.tryTake();
    std::filesystem::remove(lib.statePath());
    std::lock_guard lock(lib.s->mu);
    lib.s->library.state.Task.Phase = TaskPhase::Matching;
  };
  auto expectTwoQuietScans = [&] {
    const engineState before = lib.state();
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      unprivilegedScan(ScanReason::Reconcile);
      const engineState after = lib.state();
      EXPECT_EQ(after.Task.Phase, TaskPhase::Matching);
      EXPECT_EQ(messages(after), messages(before));
      EXPECT_EQ(after.Snapshot, before.Snapshot) << "nothing installed";
      EXPECT_EQ(after.Cache, before.Cache);
      EXPECT_FALSE(std::filesystem::exists(lib.statePath())) << "nothing written";
      EXPECT_FALSE(lib.s->syncWake.tryTake()) << "no sync pass";
    }
  };

  unprivilegedScan(ScanReason::FolderChanged);
  ASSERT_EQ(*lib.state().Snapshot->Issues, twoUnreadable);
  settle();
  expectTwoQuietScans();

  // A new stamp while it still cannot be opened: a change, scanned and told of as before.
  age(added, 20s);
  const auto linesBefore = messages(lib.state());
  unprivilegedScan(ScanReason::Reconcile);
  auto st = lib.state();
  EXPECT_TRUE(std::filesystem::exists(lib.statePath()));
  auto lines = linesBefore;
  lines.insert(lines.begin(), "Scan finished: 1 files, 2 issues");  // newest first
  EXPECT_EQ(messages(st), lines);
  EXPECT_EQ(*st.Snapshot->Issues, twoUnreadable);
  settle();
  expectTwoQuietScans();

  ASSERT_EQ(::chmod(known.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(added.c_str(), 0644), 0);
  unprivilegedScan(ScanReason::Reconcile);
  st = lib.state();
  ASSERT_EQ(st.Snapshot->Files->size(), 2u);
  EXPECT_EQ(st.Cache->at(lib.ref(known)).Metadata->Title, "After a longer title");
  EXPECT_TRUE(st.Cache->at(lib.ref(known)).Metadata->Available);
  EXPECT_EQ(st.Cache->at(lib.ref(added)).Metadata->Title, "Added");
  EXPECT_TRUE(st.Cache->at(lib.ref(added)).Metadata->Available);
  EXPECT_TRUE(st.Snapshot->Issues->empty());
  EXPECT_EQ(posted.size(), 2u) << "the first scan's song, then the added one once";
}

TEST(ScanEngine, NamesThatAreNotUtf8StayPlayableAfterRestart) {
  Library lib;
  auto odd = lib.music("caf\xe9.mp3");
  touchFile(odd);
  lib.folders({lib.music().string()});
  scanNow(*lib.s, ScanReason::Startup);
  auto ref = lib.ref(odd);
  ASSERT_EQ(lib.files()->find(ref)->path, odd.string());

  auto restarted = newServer(lib.s->configPath, "o");
  ASSERT_TRUE(restarted);
  auto restored = restoreState(**restarted);
  ASSERT_TRUE(restored) << restored.error().message;
  ASSERT_EQ((*restarted)->library.files->size(), 1u);
  EXPECT_NE((*restarted)->library.files->find(ref)->path, odd.string())
      << "the saved form replaced the byte";
  (*restarted)->config.Folders = {lib.music().string()};
  scanNow(**restarted, ScanReason::Startup);
  std::lock_guard lock((*restarted)->mu);
  EXPECT_EQ((*restarted)->library.files->find(ref)->path, odd.string());
  EXPECT_EQ((*restarted)->library.state.Cache->at(ref).Path, odd.string());
}

// A stub "ffprobe" first on PATH: it notes every file it is asked about, answers with one
// fixed reply, and hangs on the file named by hangOn until it is killed.
class RecordingProbe {
 public:
  RecordingProbe() : path_("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")) {
    std::filesystem::create_directories(dir_ / "bin");
    test::writeBytes(dir_ / "bin" / "ffprobe",
                     "#!/bin/sh\nfor last; do :; done\nprintf '%s\\n' \"$last\" >> '" + log() +
                         "'\nif [ \"$last\" = \"$(cat '" + hold() +
                         "' 2>/dev/null)\" ]; then read go < '" + gate() + "'; fi\n" +
                         "if [ \"$last\" = \"$(cat '" + hang() +
                         "' 2>/dev/null)\" ]; then exec sleep 60; fi\n"
                         "printf '%s' '" +
                         kReply + "'\n");
    std::filesystem::permissions(dir_ / "bin" / "ffprobe", std::filesystem::perms::owner_all);
    ::mkfifo(gate().c_str(), 0600);
  }
  void hangOn(const std::filesystem::path& file) { test::writeBytes(hang(), file.string()); }
  // The probe of `file` waits until `release` (a gate, not a time).
  void holdOn(const std::filesystem::path& file) { test::writeBytes(hold(), file.string()); }
  void release() { std::ofstream(gate()) << "go\n"; }
  void answerAll() { std::filesystem::remove(hang()); }
  void forget() { std::filesystem::remove(log()); }
  std::vector<std::string> probed() const {
    std::ifstream in(log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static constexpr const char* kReply =
      R"({"streams":[{"codec_name":"mp3","sample_rate":"44100","channels":2,"bit_rate":"320000",)"
      R"("duration":"215.340000"}],"format":{"duration":"215.340000"}})";

 private:
  std::string log() const { return (dir_ / "probed.txt").string(); }
  std::string hang() const { return (dir_ / "hang-on.txt").string(); }
  std::string hold() const { return (dir_ / "hold-on.txt").string(); }
  std::string gate() const { return (dir_ / "gate").string(); }
  test::TempDir dir_;
  test::ScopedEnv path_;
};

struct StopOnExit {
  std::stop_source& stop;
  ~StopOnExit() { stop.request_stop(); }
};

std::set<std::string> cacheRefs(const engineState& st) {
  std::set<std::string> out;
  for (const auto& [ref, entry] : *st.Cache) out.insert(ref.str());
  return out;
}

std::vector<std::string> messages(const std::vector<activity>& log) {
  std::vector<std::string> out;
  for (const auto& a : log) out.push_back(a.Message);
  return out;
}

std::string inventoryJson(const inventory& inv) {
  std::string out;
  json::Writer w(out);
  encode(w, inv);
  return out;
}

// Everything of an inventory but the time it was made.
void expectSameInventory(const inventory& got, const inventory& want) {
  EXPECT_EQ(got.DeviceID, want.DeviceID);
  EXPECT_EQ(got.DeviceName, want.DeviceName);
  EXPECT_EQ(got.FolderCount, want.FolderCount);
  EXPECT_EQ(got.Issues, want.Issues);
  ASSERT_TRUE(got.Files && want.Files);
  ASSERT_EQ(got.Files->size(), want.Files->size());
  for (std::size_t i = 0; i < got.Files->size(); ++i)
    EXPECT_EQ(*(*got.Files)[i], *(*want.Files)[i]) << i;
}

// A scan stopped while it reads files keeps, in the engine state's cache, what it read before
// the file whose probe was running (the checkpoints have saved some of it already), commits
// nothing, and returns at once. The scan after a restart reads only the rest and ends where an
// uninterrupted scan ends, telling the user the same.
TEST(ScanEngine, StopWhileReadingKeepsWhatWasReadAndTheNextScanReadsTheRest) {
  struct period {
    const char* name;
    std::size_t files;
    std::chrono::milliseconds every;
    std::size_t savedBeforeStop;  // entries in the state file while the fifth probe runs
  };
  const period periods[] = {
      {"every 3 files", 3, std::chrono::hours(1), 3},
      {"every 0 ms", 1000, 0ms, 4},
  };
  const std::size_t readers = scanReaderCount();
  for (const auto& p : periods) {
    SCOPED_TRACE(p.name);
    RecordingProbe probe;
    Library lib;
    lib.s->periods.checkpointFiles = p.files;
    lib.s->periods.checkpointEvery = p.every;
    std::vector<std::string> names, posted;
    for (int i = 1; i <= 7; ++i) {
      names.push_back(lib.music(fmt::format("{:02} Song.mp3", i)).string());
      touchFile(names.back());
    }
    lib.folders({lib.music().string()});
    lib.s->desktop.postNotification = [&](const std::string& t, const std::string& b) {
      posted.push_back(t + "|" + b);
    };
    // The uninterrupted scan to compare with: the same device and folder, another home.
    test::TempDir otherHome;
    std::filesystem::create_directories(otherHome / "config");
    std::filesystem::copy_file(lib.s->configPath, otherHome / "config" / "companion.json");
    auto reference = std::move(*newServer(otherHome / "config" / "companion.json", "o"));
    reference->config.Folders = lib.s->config.Folders;
    std::vector<std::string> referencePosted;
    reference->desktop.postNotification = [&](const std::string& t, const std::string& b) {
      referencePosted.push_back(t + "|" + b);
    };
    scanNow(*reference, ScanReason::Startup);
    probe.forget();

    const auto before = lib.state();
    std::stop_source stop;
    {
      std::lock_guard lock(lib.s->mu);
      lib.s->background.context = stop;
    }
    probe.hangOn(names[4]);
    std::jthread scan([&] { scanNow(*lib.s, ScanReason::Startup); });
    StopOnExit stopOnExit{stop};  // before the scan is joined, should an assertion fail
    // Other readers may go on past the hanging file; what the user sees stops before it.
    ASSERT_TRUE(test::eventually([&] {
      const auto probed = probe.probed();
      return std::find(probed.begin(), probed.end(), names[4]) != probed.end() &&
             lib.state().Task.Processed == 4;
    }));
    if (readers == 1) {
      EXPECT_EQ(probe.probed().size(), 5u) << "one file read at a time";
    }

    // Before any scan completed the state file the checkpoints wrote is accepted at start,
    // yet neither it nor the running companion shows an inventory of this device: "GET
    // /inventory" shows the empty snapshot until the first scan completes.
    auto saved = newServer(lib.s->configPath, "o");
    ASSERT_TRUE(saved);
    auto restored = restoreState(**saved);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ((*saved)->library.state.Cache->size(), p.savedBeforeStop)
        << "saved by the checkpoints";
    const std::string empty = inventoryJson(inventory{});
    EXPECT_EQ(inventoryJson(*(*saved)->library.state.Snapshot), empty);
    auto reading = lib.state();
    EXPECT_EQ(reading.Cache->size(), p.savedBeforeStop);
    EXPECT_EQ(inventoryJson(*reading.Snapshot), empty);
    EXPECT_EQ(reading.Task.Processed, 4);
    EXPECT_FALSE(reading.Pending);

    stop.request_stop();
    scan.join();  // the hanging probe is killed: it would hang for a minute
    auto stopped = lib.state();
    // Read before the stop, and nothing of the fifth; the files after it that other readers
    // finished are kept too, and only the rest is read again.
    std::set<std::string> readFirst, readAfter;
    for (int i = 0; i < 4; ++i) readFirst.insert(lib.ref(names[i]));
    std::vector<std::string> readAgain = {names[4]};
    for (int i = 5; i < 7; ++i) {
      if (stopped.Cache->count(lib.ref(names[i])) == 1)
        readAfter.insert(lib.ref(names[i]));
      else
        readAgain.push_back(names[i]);
    }
    if (readers == 1) {
      EXPECT_TRUE(readAfter.empty());
    }
    std::set<std::string> kept = readFirst;
    kept.insert(readAfter.begin(), readAfter.end());
    EXPECT_EQ(cacheRefs(stopped), kept);
    for (const auto& ref : kept) {
      const auto& m = *stopped.Cache->at(ref).Metadata;
      EXPECT_EQ(m.DurationMs, 215'340);
      EXPECT_TRUE(m.Available);
    }
    EXPECT_EQ(lib.files()->size(), kept.size());
    EXPECT_FALSE(stopped.Snapshot->Files) << "nothing committed";
    EXPECT_FALSE(stopped.Pending);
    EXPECT_EQ(stopped.Task.ScanID, before.Task.ScanID);
    EXPECT_EQ(stopped.Task.Phase, TaskPhase::Indexing);
    EXPECT_EQ(stopped.Task.Total, 7);
    EXPECT_EQ(stopped.Task.Processed, 4);
    EXPECT_EQ(stopped.Task.NewFiles, 7);
    EXPECT_EQ(stopped.Activity.front().Message, "Found 7 new songs; identifying music");
    EXPECT_FALSE(lib.s->syncWake.tryTake());
    ASSERT_TRUE(persistState(*lib.s));  // as shutdown does

    probe.answerAll();
    probe.forget();
    auto restarted = std::move(*newServer(lib.s->configPath, "o"));
    ASSERT_TRUE(restoreState(*restarted));
    restarted->config.Folders = lib.s->config.Folders;
    std::vector<std::string> restartPosted;
    restarted->desktop.postNotification = [&](const std::string& t, const std::string& b) {
      restartPosted.push_back(t + "|" + b);
    };
    scanNow(*restarted, ScanReason::Startup);
    auto probedAgain = probe.probed();
    std::sort(probedAgain.begin(), probedAgain.end());  // several readers finish in any order
    EXPECT_EQ(probedAgain, readAgain);
    std::lock_guard lock(restarted->mu);
    std::lock_guard referenceLock(reference->mu);
    const auto& got = restarted->library.state;
    const auto& want = reference->library.state;
    expectSameInventory(*got.Snapshot, *want.Snapshot);
    EXPECT_EQ(got.Task.Phase, want.Task.Phase);
    EXPECT_EQ(got.Task.Total, want.Task.Total);
    EXPECT_EQ(got.Task.Processed, want.Task.Processed);
    EXPECT_EQ(got.Task.NewFiles, want.Task.NewFiles);
    EXPECT_EQ(got.Task.Issues, want.Task.Issues);
    ASSERT_TRUE(got.Pending);
    EXPECT_EQ(got.Task.ScanID, got.Pending->ID);
    auto added = messages(got.Activity);
    added.resize(want.Activity.size());
    EXPECT_EQ(added, messages(want.Activity)) << "the same lines as an uninterrupted scan";
    EXPECT_EQ(restartPosted, referencePosted);
    EXPECT_EQ(referencePosted.size(), 1u);
  }
}

// With several readers a file read before an earlier one waits for it: what the user sees (the
// count of files processed, the checkpoints, the inventory and its issues) follows the files'
// order, and each file gets its own record, as with one reader.
TEST(ScanEngine, AFileReadBeforeAnEarlierOneWaitsForItsTurn) {
  RecordingProbe probe;
  Library lib;
  lib.s->periods.checkpointFiles = 1;
  std::vector<std::string> names;
  for (int i = 1; i <= 4; ++i) {
    names.push_back(lib.music(fmt::format("{:02} Song.mp3", i)).string());
    touchFile(names.back(), std::string(static_cast<std::size_t>(i) * 10, 'x'));
  }
  lib.folders({lib.music().string()});
  // The same library scanned with one reader, to compare with.
  test::TempDir otherHome;
  std::filesystem::create_directories(otherHome / "config");
  std::filesystem::copy_file(lib.s->configPath, otherHome / "config" / "companion.json");
  auto reference = std::move(*newServer(otherHome / "config" / "companion.json", "o"));
  reference->config.Folders = lib.s->config.Folders;
  {
    test::ScopedEnv oneReader("QUILLMERE_SCAN_WORKERS", "1");
    scanNow(*reference, ScanReason::Startup);
  }
  probe.forget();

  test::ScopedEnv twoReaders("QUILLMERE_SCAN_WORKERS", "2");
  std::stop_source stop;
  {
    std::lock_guard lock(lib.s->mu);
    lib.s->background.context = stop;
  }
  probe.holdOn(names[0]);
  std::jthread scan([&] { scanNow(*lib.s, ScanReason::Startup); });
  StopOnExit stopOnExit{stop};
  // One reader waits on the first file; the other has read the second and gone on to the third.
  ASSERT_TRUE(test::eventually([&] {
    const auto probed = probe.probed();
    return std::find(probed.begin(), probed.end(), names[2]) != probed.end();
  }));
  const auto waiting = lib.state();
  EXPECT_EQ(waiting.Task.Processed, 0);
  EXPECT_TRUE(waiting.Cache->empty()) << "no checkpoint of a file before its turn";
  probe.release();
  scan.join();

  std::lock_guard lock(lib.s->mu);
  std::lock_guard referenceLock(reference->mu);
  const auto& got = lib.s->library.state;
  const auto& want = reference->library.state;
  expectSameInventory(*got.Snapshot, *want.Snapshot);
  EXPECT_EQ(got.Task.Processed, want.Task.Processed);
  EXPECT_EQ(got.Task.Total, want.Task.Total);
  EXPECT_EQ(messages(got.Activity), messages(want.Activity));
  ASSERT_EQ(got.Snapshot->Files->size(), names.size());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto& m = *got.Cache->at(lib.ref(name)).Metadata;
    EXPECT_EQ(m.Title, std::filesystem::path(name).stem().string());
    EXPECT_EQ(m.SizeBytes, static_cast<std::int64_t>(std::filesystem::file_size(name)));
    EXPECT_EQ(m.DurationMs, 215'340);
  }
}

// A changed file read by a scan that was stopped before it committed has its new stamp in
// the cache but its old record in the snapshot: a "reconcile" scan must still commit it.
TEST(ScanEngine, ReconcileCommitsAChangeAnUnfinishedScanRead) {
  RecordingProbe probe;
  Library lib;
  const auto changed = lib.music("a.mp3"), unread = lib.music("b.mp3");
  touchFile(changed);
  lib.folders({lib.music().string()});
  scanNow(*lib.s, ScanReason::Startup);
  touchFile(changed, "rewritten and longer");
  touchFile(unread);
  lib.s->periods.checkpointEvery = 0ms;
  std::stop_source stop;
  {
    std::lock_guard lock(lib.s->mu);
    lib.s->background.context = stop;
  }
  probe.forget();
  probe.hangOn(unread);
  std::jthread scan([&] { scanNow(*lib.s, ScanReason::FolderChanged); });
  StopOnExit stopOnExit{stop};
  ASSERT_TRUE(test::eventually(
      [&] { return probe.probed().size() == 2 && lib.state().Task.Processed == 1; }));
  stop.request_stop();
  scan.join();
  const auto stopped = lib.state();
  ASSERT_EQ(stopped.Cache->at(lib.ref(changed)).Metadata->SizeBytes, 20) << "checkpointed";
  ASSERT_EQ((*stopped.Snapshot->Files)[0]->SizeBytes, 16) << "not committed";

  {
    std::lock_guard lock(lib.s->mu);
    lib.s->background.context = std::stop_source(std::nostopstate);
  }
  std::filesystem::remove(unread);  // left: the change the cache holds already
  scanNow(*lib.s, ScanReason::Reconcile);
  const auto st = lib.state();
  ASSERT_EQ(st.Snapshot->Files->size(), 1u);
  EXPECT_EQ((*st.Snapshot->Files)[0]->SizeBytes, 20);
  EXPECT_TRUE(st.Pending);
}

TEST(FileStamp, Form) {
  EXPECT_EQ(fileStamp(10, Time{1, 5, 0}), "10:1000000005:audio-v2");
  EXPECT_EQ(fileStamp(0, Time{-1, 0, 0}), "0:-1000000000:audio-v2");
  // The widest stamp: both numbers at their longest.
  EXPECT_EQ(fileStamp(INT64_MAX, Time{-9'223'372'036, 0, 0}),
            "9223372036854775807:-9223372036000000000:audio-v2");
  libraryscan::File f{
      .RelativePath = "a.mp3", .Format = "mp3", .SizeBytes = 10, .ModifiedAt = Time{1, 5, 0}};
  EXPECT_TRUE(stampMatches("10:1000000005:audio-v2", f));
  EXPECT_FALSE(stampMatches("10:1000000005:audio-v1", f));
  EXPECT_FALSE(stampMatches("10:1000000006:audio-v2", f));
}

}  // namespace
}  // namespace quillmere
