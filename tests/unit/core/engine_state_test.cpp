/*
 * Follows the engine state from memory to JSON, to disk and back, and covers the activity, task
 * and notification helpers and the sorted cache map. persistState writes the encoded state to an
 * index file next to the configuration; restoreState decodes it, refuses a snapshot from another
 * device, and rebuilds the file table from the cache. Records are immutable and held through
 * shared pointers, so several tests compare pointers as well as text: equal text shows nothing was
 * lost, equal pointers show nothing was stored twice.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/state_codec.hpp"
#include "core/state_file.hpp"
#include "core/status.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "util/json_writer.hpp"

namespace quillmere {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary folder is declared before the server, so it is destroyed after it and the server's
// paths stay valid for its whole life.
struct Fixture {
  test::TempDir dir;
  std::unique_ptr<server> s;
  Fixture() { s = test::testServer(dir / "Quillmere" / "companion.json"); }
  // The suffix is appended to the full file name and replaces no extension: companion.json gives
  // companion.json.index.json.
  std::filesystem::path statePath() const { return s->configPath.string() + ".index.json"; }
  // The parent folder must already exist; a stream that cannot open would drop the text without an
  // error.
  void writeState(const std::string& text) { std::ofstream(statePath(), std::ios::binary) << text; }
};

// Sets only a handful of fields, so the optional ones keep their defaults and each test adds just
// what it is about.
inventoryFile bareTrack() {
  inventoryFile f;
  f.Ref = "r1";
  f.Title = "T";
  f.Format = "mp3";
  f.SizeBytes = 10;
  return f;
}

TEST(StateCodec, OptionalTrackKeysAreOmitted) {
  std::string out;
  json::Writer w(out);
  encode(w, bareTrack());
  // Track, disc, duration and audio details vanish when unset, while artist, album, year, artwork
  // and availability are written even when empty, zero or false.
  EXPECT_EQ(
      out,
      R"({"ref":"r1","title":"T","artist":"","album":"","year":0,"metadataSource":"","hasArtwork":false,)"
      R"("format":"mp3","sizeBytes":10,"available":false})");
}

TEST(StateCodec, FreshStateHasNoPendingOrMatchingAndNullLists) {
  engineState fresh;
  // An unset list is written as null, not [], and an unset time as the first instant of year 1.
  // The pending scan, matching list and upload flag leave no key at all.
  EXPECT_EQ(encodeState(fresh),
            R"({"cache":{},"snapshot":{"deviceId":"","deviceName":"","folderCount":0,)"
            R"("scannedAt":"0001-01-01T00:00:00Z","files":null,"issues":null},)"
            R"("task":{"phase":"starting","message":"Starting companion","total":0,"processed":0,)"
            R"("newFiles":0,"issues":0,"scanId":"","lastScan":"0001-01-01T00:00:00Z",)"
            R"("lastSynced":"0001-01-01T00:00:00Z"},"activity":[]})");
}

TEST(StateCodec, FullStateRoundTrips) {
  engineState s;
  auto full = bareTrack();
  full.FolderRef = "f";
  full.TrackNumber = 3;
  full.DiscNumber = 1;
  full.DurationMs = 1234;
  full.BitrateKbps = 320;
  full.SampleRateHz = 44100;
  full.AudioChannels = 2;
  full.AudioCodec = "mp3";
  full.Available = true;
  full.Title = "A <b> & \u2028";
  // The keys are given in reverse order so that the check on sorted cache keys means something.
  auto cache = std::make_shared<const cacheMap>(std::vector<cacheMap::value_type>{
      {"zz", {"/m/z.mp3", "/m", "1:2:audio-v2", std::make_shared<const inventoryFile>(full)}},
      {"aa",
       {"/m/a.mp3", "/m", "3:4:audio-v2", std::make_shared<const inventoryFile>(bareTrack())}}});
  s.Cache = cache;
  inventory inv;
  inv.DeviceID = "dev";
  // The half second makes sure fractions survive the round trip.
  inv.ScannedAt = *parseRfc3339("2026-12-15T10:00:00.5Z");
  inv.Files = std::vector<trackRecord>{std::make_shared<const inventoryFile>(full)};
  // An empty list differs from an unset one: this must be written as [], where the fresh state
  // writes null.
  inv.Issues = std::vector<std::string>{};
  s.Snapshot = std::make_shared<const inventory>(inv);
  s.Pending = pendingScan{"id1", s.Snapshot};
  s.Task.Phase = TaskPhase::Syncing;
  s.Activity = {{*parseRfc3339("2026-12-15T10:00:01Z"), "hello"}};
  s.Matching = {"m1", "m2"};
  s.UploadOwed = true;

  std::string text = encodeState(s);
  EXPECT_TRUE(text.ends_with(R"("matching":["m1","m2"],"uploadOwed":true})"));
  EXPECT_LT(text.find("\"aa\""), text.find("\"zz\"")) << "cache keys sorted";
  EXPECT_NE(text.find("\"issues\":[]"), std::string::npos);
  EXPECT_NE(text.find("\\u003cb\\u003e \\u0026 \\u2028"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = decodeState(text);
  ASSERT_TRUE(back) << back.error().message;
  // Encoding the decoded state again compares every written field at once, without listing them.
  // The two checks after it read values directly from the decoded structs.
  EXPECT_EQ(encodeState(*back), text);
  EXPECT_EQ(back->Cache->at("zz").Metadata->AudioChannels, 2);
  EXPECT_TRUE(back->UploadOwed);
}

TEST(StateCodec, StreamedTextIsTheWholeTextInPieces) {
  engineState s;
  std::vector<cacheMap::value_type> entries;
  inventory inv;
  // Files is optional; emplace turns it from unset into an empty list that can be appended to.
  inv.Files.emplace();
  // The count is there to make the text too long for a single piece; with only a few tracks the
  // check for more than one piece could fail.
  for (int i = 0; i < 6000; ++i) {
    auto track = bareTrack();
    // Starting at 100000 keeps every number six digits wide, so text order equals numeric order,
    // from ref-100000 to ref-105999.
    track.Ref = "ref-" + std::to_string(100000 + i);
    track.Title = "Title <" + std::to_string(i) + "> \u00e9";
    auto record = std::make_shared<const inventoryFile>(track);
    entries.push_back(
        {track.Ref, {"/m/" + track.Ref.str() + ".mp3", "/m", "1:2:audio-v2", record}});
    inv.Files->push_back(record);
  }
  s.Cache = std::make_shared<const cacheMap>(std::move(entries));
  s.Snapshot = std::make_shared<const inventory>(inv);
  const std::string whole = encodeState(s);

  std::vector<std::string> pieces;
  auto streamed = encodeState(s, [&](std::string_view piece) -> Status {
    // Each piece is copied because a string_view owns nothing and the pieces are joined only after
    // encoding has finished.
    pieces.emplace_back(piece);
    return {};
  });
  ASSERT_TRUE(streamed);
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, whole);

  int calls = 0;
  // The sink refuses the very first piece. Its error must come back unchanged, and the count shows
  // that encoding stops there, although this state is known to need several pieces.
  auto failed = encodeState(s, [&](std::string_view) -> Status {
    ++calls;
    return fail("disk full");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_EQ(calls, 1) << "no piece is sent after an error";
}

TEST(StateCodec, PendingSnapshotSharesTheSnapshotWhenTheyAreTheSame) {
  engineState s;
  inventory inv;
  inv.DeviceID = "dev";
  inv.Files = std::vector<trackRecord>{std::make_shared<const inventoryFile>(bareTrack())};
  s.Snapshot = std::make_shared<const inventory>(inv);
  s.Pending = pendingScan{"id1", s.Snapshot};
  auto back = decodeState(encodeState(s));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(back->Pending);
  // This compares pointers: the two inventories are written out separately, yet decoding must give
  // one shared object.
  EXPECT_EQ(back->Pending->Snapshot, back->Snapshot);

  inv.DeviceName = "other";
  // The snapshot holds its own copy of the inventory, so renaming the device here alters only the
  // pending one. Their texts now differ, and sharing them would lose one of the two names.
  s.Pending->Snapshot = std::make_shared<const inventory>(inv);
  back = decodeState(encodeState(s));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_NE(back->Pending->Snapshot, back->Snapshot);
  EXPECT_EQ(back->Pending->Snapshot->DeviceName, "other");
  EXPECT_EQ(back->Snapshot->DeviceName, "");
  EXPECT_EQ(encodeState(*back), encodeState(s));
}

TEST(StateCodec, RestoredInventoriesShareTheCacheRecordsTheyEqual) {
  auto same = bareTrack();
  same.Ref = "a";
  auto changed = bareTrack();
  changed.Ref = "b";
  engineState s;
  auto cache = std::make_shared<const cacheMap>(std::vector<cacheMap::value_type>{
      {"a", {"/m/a.mp3", "/m", "1:2:audio-v2", std::make_shared<const inventoryFile>(same)}},
      {"b", {"/m/b.mp3", "/m", "1:2:audio-v2", std::make_shared<const inventoryFile>(changed)}}});
  s.Cache = cache;
  // The cache already holds a copy of this record, so after the flip the cached "b" and the listed
  // "b" have the same reference but differ in one field.
  changed.Available = !changed.Available;
  inventory inv;
  inv.Files = std::vector<trackRecord>{std::make_shared<const inventoryFile>(same),
                                       std::make_shared<const inventoryFile>(changed)};
  s.Snapshot = std::make_shared<const inventory>(inv);

  auto back = decodeState(encodeState(s));
  ASSERT_TRUE(back) << back.error().message;
  const auto& files = *back->Snapshot->Files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], back->Cache->at("a").Metadata) << "an equal record is held once";
  // A matching reference is not enough to share a record; pointing at the cached one would
  // silently change the listed availability.
  EXPECT_NE(files[1], back->Cache->at("b").Metadata);
  EXPECT_EQ(files[1]->Available, changed.Available) << "an unequal one keeps its own values";
  EXPECT_EQ(encodeState(*back), encodeState(s));
}

TEST(StateCodec, RestoredRecordsShareTheTextsTheyRepeat) {
  // Builds every record from fresh strings, so any sharing seen after decoding is the work of
  // decodeState and not left over from the input.
  auto track = [](std::string ref, std::string title) {
    inventoryFile f = bareTrack();
    f.Ref = std::move(ref);
    f.Title = std::move(title);
    f.FolderRef = "folder-ref";
    f.Artist = "Nina Simone";
    f.Album = "Pastel Blues";
    f.MetadataSource = "embedded";
    f.Format = "flac";
    f.AudioCodec = "flac";
    return std::make_shared<const inventoryFile>(std::move(f));
  };
  engineState s;
  s.Cache = std::make_shared<const cacheMap>(std::vector<cacheMap::value_type>{
      {"a", {"/m/a.flac", "/m", "1:2:audio-v2", track("a", "Be My Husband")}},
      {"b", {"/m/b.flac", "/m", "1:2:audio-v2", track("b", "Nobody")}},
      // A key that names another record than its own (a file edited by hand) keeps both.
      {"c", {"/m/c.flac", "/m", "1:2:audio-v2", track("not c", "Tell Me More")}}});
  inventory inv;
  inv.Files.emplace();
  for (const auto& [ref, entry] : *s.Cache) inv.Files->push_back(entry.Metadata);
  s.Snapshot = std::make_shared<const inventory>(inv);
  const std::string text = encodeState(s);

  auto back = decodeState(text);
  ASSERT_TRUE(back) << back.error().message;
  // Sharing must not change content, so the text is compared before the sharing itself is looked
  // at.
  EXPECT_EQ(encodeState(*back), text);
  const cacheMap& cache = *back->Cache;
  const auto& a = cache.at("a");
  const auto& b = cache.at("b");
  EXPECT_TRUE(a.Root.sameAs(b.Root));
  // Walks the repeating fields through member pointers and asks sameAs of each pair, which covers
  // the texts both tracks have in common.
  for (auto field :
       {&inventoryFile::FolderRef, &inventoryFile::Artist, &inventoryFile::Album,
        &inventoryFile::MetadataSource, &inventoryFile::Format, &inventoryFile::AudioCodec})
    EXPECT_TRUE(((*a.Metadata).*field).sameAs((*b.Metadata).*field)) << (*a.Metadata).*field;
  EXPECT_TRUE(cache.find("a")->first.sameAs(a.Metadata->Ref)) << "key and record share the ref";
  EXPECT_EQ(cache.at("c").Metadata->Ref, "not c");
  EXPECT_FALSE(a.Path.sameAs(b.Path));
  EXPECT_EQ(a.Path, "/m/a.flac");
}

// A state of many megabytes is decoded while the text read so far is handed back (see
// restoreState); what is handed back must still read the same when it is read again, as the
// pending scan's inventory is compared with the snapshot's text.
TEST(PersistAndRestore, LargeStateRestoresWhole) {
  Fixture f;
  std::vector<cacheMap::value_type> entries;
  // The long name swells both title and path, and every track is written three times, in the
  // cache, the snapshot and the pending scan, which is what takes the text past the size asserted
  // below.
  const std::string longName(150, 'x');
  for (int i = 0; i < 30000; ++i) {
    inventoryFile t = bareTrack();
    // Zero padding to 64 digits gives all references the same length and makes text order follow
    // the number.
    t.Ref = fmt::format("{:064}", i);
    t.Title = fmt::format("{} {}", longName, i);
    // Artists and albums repeat on purpose: 300 artists with 100 tracks each and 3000 albums with
    // 10 each, while titles and paths stay unique.
    t.Artist = fmt::format("Artist {}", i % 300);
    t.Album = fmt::format("Album {}", i % 3000);
    // Every seventh track, starting with the first, is unavailable, so both values occur
    // throughout the text.
    t.Available = i % 7 != 0;
    const std::string path = fmt::format("/m/{}/{}.mp3", longName, i);
    const SharedText ref = t.Ref;  // before `t` is moved from
    entries.push_back({ref,
                       {path, "/m", fmt::format("{}:2:audio-v2", i),
                        std::make_shared<const inventoryFile>(std::move(t))}});
  }
  auto cache = std::make_shared<const cacheMap>(std::move(entries));
  inventory inv;
  inv.DeviceID = f.s->config.DeviceID;
  inv.ScannedAt = Time::now();  // a committed scan's, which names its device
  inv.Files.emplace();
  for (const auto& [ref, entry] : *cache) inv.Files->push_back(entry.Metadata);
  f.s->library.state.Cache = cache;
  f.s->library.state.Snapshot = std::make_shared<const inventory>(inv);
  f.s->library.state.Pending = pendingScan{"scan", f.s->library.state.Snapshot};
  ASSERT_TRUE(persistState(*f.s));
  const std::string saved = slurp(f.statePath());
  // Guards the test's own premise: below 24 MiB it could pass without exercising the staged
  // reading it is meant for.
  ASSERT_GT(saved.size(), std::size_t{24} << 20) << "several stretches of the reading";

  // A restart: the same device, a new record.
  auto again = test::testServer(f.s->configPath, "o");
  server& r = *again;
  // The new server is built on the same configuration path and so has the same identifier, which
  // restoreState needs in order to accept the snapshot.
  ASSERT_TRUE(restoreState(r));
  EXPECT_EQ(encodeState(r.library.state), saved);
  ASSERT_TRUE(r.library.state.Pending);
  EXPECT_EQ(r.library.state.Pending->Snapshot, r.library.state.Snapshot)
      << "the same text, one inventory";
  EXPECT_EQ(r.library.files->size(), 30000u);
}

TEST(StateCodec, KeysMatchWithoutRegardToCase) {
  // Keys match in any case at every level, unknown ones are skipped even when nested, and a null
  // pending scan counts as none.
  auto back = decodeState(
      R"({"Cache":{"r":{"PATH":"/m/a.mp3","metadata":{"Format":"mp3","unknown":[{"x":null}]}}},)"
      R"("SNAPSHOT":{"deviceID":"dev","Files":[null]},"pending":null,"Task":{"phase":"ready"},"extra":1})");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Cache->at("r").Path, "/m/a.mp3");
  EXPECT_EQ(back->Cache->at("r").Metadata->Format, "mp3");
  EXPECT_EQ(back->Snapshot->DeviceID, "dev");
  ASSERT_TRUE(back->Snapshot->Files);
  EXPECT_EQ(back->Snapshot->Files->size(), 1u) << "a null track is an empty record";
  EXPECT_FALSE(back->Pending);
  EXPECT_EQ(back->Task.Phase, TaskPhase::Ready);
}

TEST(StateCodec, BadDocumentsAreErrors) {
  // A number must be whole where a whole number is expected, and the value of an unknown key must
  // still be well formed. The last text repeats the snapshot's inventory exactly as the pending
  // one, then ends with two braces missing: recognising the repeat must not hide the cut.
  for (const char* text :
       {"", "[]x", R"({"task":{"total":"x"}})", R"({"snapshot":{"scannedAt":"yesterday"}})",
        R"({"cache":{"a":{"metadata":{"year":1.5}}}})", R"({"activity":{}})", R"({"cache":[]})",
        R"({"pending":{"snapshot":[]}})", R"({"extra":[1,}"})",
        R"({"snapshot":{"files":[{"ref":"a"}]},"pending":{"snapshot":{"files":[{"ref":"a"}]})"}) {
    EXPECT_FALSE(decodeState(text)) << text;
  }
}

TEST(Activity, KeepsThirtyNewestFirst) {
  Fixture f;
  for (int i = 1; i <= 31; ++i) addActivity(*f.s, "line " + std::to_string(i));
  const auto& log = f.s->library.state.Activity;
  ASSERT_EQ(log.size(), 30u);
  EXPECT_EQ(log.front().Message, "line 31");
  EXPECT_EQ(log.back().Message, "line 2");
  // Written as not less, because two lines added in quick succession may carry the same time.
  EXPECT_FALSE(log.front().At < log.back().At);
}

TEST(SetTask, KeepsCountsAndTimes) {
  Fixture f;
  f.s->library.state.Task.Total = 5;
  f.s->library.state.Task.ScanID = "x";
  // Only phase and message are replaced; the counts and the scan identifier belong to the running
  // task and must outlive a change of phase.
  setTask(*f.s, TaskPhase::Indexing, "Reading music details");
  EXPECT_EQ(f.s->library.state.Task.Phase, TaskPhase::Indexing);
  EXPECT_EQ(f.s->library.state.Task.Message, "Reading music details");
  EXPECT_EQ(f.s->library.state.Task.Total, 5);
  EXPECT_EQ(f.s->library.state.Task.ScanID, "x");
}

TEST(PersistAndRestore, RoundTripRebuildsTheFileTable) {
  Fixture f;
  auto cache = std::make_shared<const cacheMap>(std::vector<cacheMap::value_type>{
      {"r1",
       {"/m/a.mp3", "/m", "1:2:audio-v2", std::make_shared<const inventoryFile>(bareTrack())}}});
  f.s->library.state.Cache = cache;
  inventory inv;
  // Without the device identifier the restore below would be refused as another computer's
  // inventory.
  inv.DeviceID = f.s->config.DeviceID;
  f.s->library.state.Snapshot = std::make_shared<const inventory>(inv);
  f.s->library.state.Task.Phase = TaskPhase::Ready;
  // Pushes straight into the list, past addActivity and its limit of 30, to get an overlong log
  // onto disk.
  for (int i = 0; i < 35; ++i)
    f.s->library.state.Activity.push_back({Time::now(), "old " + std::to_string(i)});
  ASSERT_TRUE(persistState(*f.s));
  struct stat st = {};
  ::stat(f.statePath().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(f.statePath().parent_path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();

  // A restart: the same device, a new record.
  auto again = test::testServer(f.s->configPath, "o");
  server& r = *again;
  ASSERT_TRUE(restoreState(r));
  EXPECT_EQ(r.library.state.Task.Phase, TaskPhase::Ready) << "a restored task keeps its phase";
  // The saved snapshot lists no files, so this entry can only come from the cache: path and root
  // from the cached entry, format from its metadata.
  ASSERT_EQ(r.library.files->size(), 1u);
  auto track = r.library.files->find("r1");
  ASSERT_TRUE(track);
  EXPECT_EQ(track->path, "/m/a.mp3");
  EXPECT_EQ(track->root, "/m");
  EXPECT_EQ(track->format, "mp3");
  EXPECT_EQ(r.library.state.Activity.size(), 35u);
  addActivity(r, "new");
  EXPECT_EQ(r.library.state.Activity.size(), 30u) << "a long restored log is cut at the next line";
}

TEST(Restore, Table) {
  const struct {
    const char* name;
    std::string text;   // "$ID" stands for this computer's identifier
    // An empty string means the restore must fail but the wording is not checked.
    const char* error;  // nullptr: restored
  } cases[] = {
      {"no cache", R"({"snapshot":{"deviceId":"$ID"},"task":{"phase":"ready"}})", nullptr},
      {"written before any scan", R"({"cache":{},"snapshot":{"deviceId":""}})",
       "saved inventory belongs to another computer"},
      {"another computer", R"({"snapshot":{"deviceId":"other"}})",
       "saved inventory belongs to another computer"},
      {"no snapshot", R"({"cache":{}})", "saved inventory belongs to another computer"},
      {"not json", "{", ""},
      {"a phase this program never writes",
       R"({"snapshot":{"deviceId":"$ID"},"task":{"phase":"paused"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string text = c.text;
    // Each fixture has its own configuration, so the identifier can only be filled in once the
    // server exists. Rows without the marker are used as they are.
    if (auto at = text.find("$ID"); at != std::string::npos)
      text.replace(at, 3, f.s->config.DeviceID);
    f.writeState(text);
    // A marker in the fresh state: if a refused file had replaced part of the state before
    // failing, this line or the starting phase would be gone.
    f.s->library.state.Activity.push_back({Time::now(), "kept"});
    auto restored = restoreState(*f.s);
    if (!c.error) {
      ASSERT_TRUE(restored) << restored.error().message;
      EXPECT_TRUE(f.s->library.state.Cache->empty());
      EXPECT_EQ(f.s->library.files->size(), 0u);
      EXPECT_EQ(f.s->library.state.Task.Phase, TaskPhase::Ready);
      continue;
    }
    ASSERT_FALSE(restored);
    if (*c.error != '\0') {
      EXPECT_EQ(restored.error().message, c.error);
    }
    EXPECT_EQ(f.s->library.state.Activity.size(), 1u) << "a refused file leaves the fresh state";
    EXPECT_EQ(f.s->library.state.Task.Phase, TaskPhase::Starting);
  }
  Fixture missing;
  // This fixture never writes a state file, which is how a first start looks, so the restore has
  // to succeed with nothing to read.
  EXPECT_TRUE(restoreState(*missing.s)) << "no state file is no error";
}

TEST(Notifications, PreferenceGatesPostsAndFailedSaveKeepsIt) {
  Fixture f;
  std::vector<std::string> posted;
  f.s->desktop.postNotification = [&](const std::string& t, const std::string& b) {
    posted.push_back(t + "|" + b);
  };
  notify(*f.s, "A", "same");
  // The repeat is deliberate: identical notifications are not merged, so both must arrive.
  notify(*f.s, "A", "same");
  EXPECT_EQ(posted.size(), 2u);

  ASSERT_TRUE(setNotifications(*f.s, false));
  notify(*f.s, "B", "off");
  EXPECT_EQ(posted.size(), 2u);
  EXPECT_NE(slurp(f.s->configPath).find("\"notifications\": false"), std::string::npos);

  // A configuration folder that cannot be created: the save fails and nothing changes.
  std::ofstream(f.dir / "blocker") << "x";
  // The parent is now a regular file, so the folder for the configuration cannot be made and the
  // save fails.
  f.s->configPath = f.dir / "blocker" / "companion.json";
  auto failed = setNotifications(*f.s, true);
  EXPECT_FALSE(failed);
  // The preference must stay off after the failed save, or memory would disagree with what the
  // next start reads from disk.
  EXPECT_FALSE(f.s->config.Notifications);
}

TEST(CacheMap, SortsAnyOrderAndTheLaterOfTwoEntriesWins) {
  auto entry = [](std::string path) {
    cachedEntry e;
    e.Path = std::move(path);
    return e;
  };
  // The input is unsorted and holds "a" twice; the later entry must win, so "a" maps to /a2 and
  // three entries remain.
  const cacheMap cache(std::vector<cacheMap::value_type>{
      {"c", entry("/c")}, {"a", entry("/a1")}, {"b", entry("/b")}, {"a", entry("/a2")}});
  std::vector<std::string> order;
  // Joining key and path lets one comparison check order, the surviving value and the absence of
  // duplicates.
  for (const auto& [ref, e] : cache) order.push_back(ref.str() + "=" + e.Path.str());
  EXPECT_EQ(order, (std::vector<std::string>{"a=/a2", "b=/b", "c=/c"}));
  EXPECT_EQ(cache.find("b")->second.Path, "/b");
  // The missing keys probe each kind of gap: before the first key, between "b" and "c", and after
  // the last.
  for (std::string_view absent : {"", "0", "bb", "d"})
    EXPECT_EQ(cache.find(absent), cache.end()) << absent;
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// The file systems of the music folders are written only once known, after every key an
// older companion reads, and a file without them restores with none.
TEST(StateCodec, FolderDevicesAreWrittenOnlyWhenKnown) {
  engineState st;
  const std::string bare = encodeState(st);
  // An empty map leaves out the key altogether; it is not written as an empty object.
  EXPECT_EQ(bare.find("folderDevices"), std::string::npos) << bare;
  auto none = decodeState(bare);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->FolderDevices.empty());

  st.FolderDevices = {{"/m/A", 2049}, {"/m/B & C", 43}};
  const std::string text = encodeState(st);
  // The key comes last in the document, and folder paths used as keys are escaped just like
  // values, here the ampersand.
  EXPECT_TRUE(text.ends_with(R"(,"folderDevices":{"/m/A":2049,"/m/B \u0026 C":43}})")) << text;
  auto back = decodeState(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FolderDevices, st.FolderDevices);
}

}  // namespace
}  // namespace quillmere
