// Libraries laid out as users lay them out, scanned by the real binary: music folders inside
// one another, and a home folder picked whole, with the companion's own settings inside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/config.hpp"
#include "core/state_codec.hpp"
#include "library/audio_probe.hpp"
#include "library/file_reference.hpp"
#include "library/scan_plan.hpp"
#include "support/audio_fixtures.hpp"
#include "support/audio_tags.hpp"
#include "support/companion_process.hpp"
#include "support/inventory_fetch.hpp"
#include "support/paired_home.hpp"
#include "support/raw_http.hpp"
#include "util/file_write.hpp"
#include "util/json_reader.hpp"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://127.0.0.1:8085";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives a file a modification time a minute ago, so that no scan takes it for a copy still
// in progress.
void settle(const fs::path& p) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 60;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

tagValues tags(std::string title, std::string artist, std::string album = "", std::string date = "",
               std::string track = "", std::string disc = "",
               std::optional<std::string> picture = std::nullopt) {
  tagValues v;
  v.title = std::move(title);
  v.artist = std::move(artist);
  v.album = std::move(album);
  v.date = std::move(date);
  v.track = std::move(track);
  v.disc = std::move(disc);
  v.picture = std::move(picture);
  return v;
}

struct Track {
  fs::path path;
  fs::path root;   // the configured folder it must be listed under
  tagValues tags;  // none: named "Artist - Title"
};

// Folders [Music, Other, Music/Downloads]: a file in Downloads lies in two configured folders
// and is listed once, under Music. Every field of every record is checked, in the inventory
// and in the saved cache, and every track is served.
TEST(Library, NestedFoldersListEveryTrackWhole) {
  TempDir home;
  const fs::path music = fs::canonical(home.path()) / "Music";
  const fs::path downloads = music / "Downloads";
  const fs::path other = fs::canonical(home.path()) / "Other";
  const std::vector<Track> tracks = {
      {music / "Album" / "01 First.mp3", music,
       tags("First", "Band", "Album", "2019", "1/9", "", samplePicture())},
      {music / "Loose.mp3", music, tags("Loose", "Solo")},
      {downloads / "Fresh.mp3", music, tags("Fresh", "New", "Single", "", "", "2/2")},
      {downloads / "Some One - Named.mp3", music, {}},
      {other / "Elsewhere.mp3", other, tags("Elsewhere", "", "Far")},
  };
  for (const auto& t : tracks) {
    fs::create_directories(t.path.parent_path());
    ASSERT_TRUE(makeTone(t.path, toneKind::mp3));
    if (!t.tags.title.empty()) {
      ASSERT_TRUE(writeTags(t.path, tagKind::id3v24, t.tags));
    }
    settle(t.path);
  }
  const PairedAccount account;
  seedPairedHome(home, account, {music.string(), other.string(), downloads.string()});
  CompanionProcess companion(home);
  ASSERT_TRUE(companion.waitListening()) << companion.stderrText();

  std::optional<inventory> inv;
  ASSERT_TRUE(eventually(
      [&] {
        inv = fetchInventory(account, kOrigin);
        return inv && inv->Files && inv->Files->size() == tracks.size();
      },
      60s))
      << companion.stderrText();

  std::vector<inventoryFile> expected;
  for (const auto& t : tracks) {
    inventoryFile m;
    m.Ref = fileReference(account.DeviceID, t.path.string());
    m.FolderRef = folderReference(account.DeviceID, t.root.string());
    if (t.tags.title.empty()) {
      m.Artist = "Some One";
      m.Title = "Named";
      m.MetadataSource = "filename";
    } else {
      m.Title = t.tags.title;
      m.Artist = t.tags.artist;
      m.Album = t.tags.album;
      m.Year = t.tags.date.empty() ? 0 : std::stoll(t.tags.date);
      m.TrackNumber = t.tags.track.empty() ? 0 : std::stoll(t.tags.track);
      m.DiscNumber = t.tags.disc.empty() ? 0 : std::stoll(t.tags.disc);
      m.MetadataSource = "embedded";
      m.HasArtwork = t.tags.picture.has_value();
    }
    m.Format = "mp3";
    m.SizeBytes = static_cast<std::int64_t>(fs::file_size(t.path));
    probeAudio(t.path.string()).applyTo(m);
    EXPECT_GT(m.DurationMs, 0) << "the probe itself works on " << t.path;
    m.Available = true;
    expected.push_back(m);
  }
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.Ref < b.Ref; });
  std::vector<inventoryFile> listed;
  for (const auto& f : *inv->Files) listed.push_back(*f);
  EXPECT_EQ(listed, expected);

  // The saved cache holds where each file lies; the scan saves it right after listing.
  std::optional<engineState> saved;
  ASSERT_TRUE(eventually([&] {
    auto decoded = decodeState(slurp(home / "config" / "Quillmere" / "companion.json.index.json"));
    if (decoded && decoded->Cache->size() == tracks.size()) saved = std::move(*decoded);
    return saved.has_value();
  }));
  for (const auto& t : tracks) {
    SCOPED_TRACE(t.path.string());
    const std::string ref = fileReference(account.DeviceID, t.path.string());
    auto entry = saved->Cache->find(ref);
    ASSERT_NE(entry, saved->Cache->end());
    EXPECT_EQ(entry->second.Path, t.path.string());
    EXPECT_EQ(entry->second.Root, t.root.string());
    struct stat st;
    ASSERT_EQ(::stat(t.path.c_str(), &st), 0);
    EXPECT_EQ(entry->second.Stamp,
              fileStamp(st.st_size,
                        Time{st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)}));

    auto audio =
        exchange(request("GET", "/audio/" + ref, kOrigin,
                         "X-Quillmere-Session: " + sessionToken(account, "media", ref) + "\r\n"));
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->status, 200);
    EXPECT_EQ(audio->header("content-type"), "audio/mpeg");
    EXPECT_TRUE(audio->body == slurp(t.path)) << "the bytes of the file";
  }
}

struct Health {
  std::vector<std::string> activity;  // newest first
  std::string lastScan;
};

std::optional<Health> health() {
  auto r = exchange(request("GET", "/health", kOrigin));
  if (!r || r->status != 200) return std::nullopt;
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, r->body);
  if (!doc) return std::nullopt;
  Health h;
  for (json::Element line : (*doc)["activity"].get_array()) {
    std::string_view message;
    if (line["message"].get(message) == simdjson::SUCCESS) h.activity.emplace_back(message);
  }
  std::string_view at;
  if ((*doc)["task"]["lastScan"].get(at) == simdjson::SUCCESS) h.lastScan = at;
  return h;
}

std::size_t scansFinished(const Health& h) {
  return static_cast<std::size_t>(
      std::count_if(h.activity.begin(), h.activity.end(),
                    [](const std::string& m) { return m.starts_with("Scan finished: "); }));
}

bool logged(const Health& h, const std::string& message) {
  return std::find(h.activity.begin(), h.activity.end(), message) != h.activity.end();
}

// A user who picks their home folder: the settings folder lies inside the music folder, and
// saving the engine state after a scan must not ask for the next scan.
TEST(Library, HomeFolderAsMusicFolderScansOnlyForRealChanges) {
  TempDir dir;
  const fs::path home = fs::canonical(dir.path()) / "user";
  const fs::path settings = home / ".config" / "Quillmere";
  ASSERT_TRUE(makeFolders(settings));
  config c;
  c.Folders = {home.string()};
  ASSERT_TRUE(writeFileDurably(settings / "companion.json", encodeConfig(c)));
  auto copySong = [&](const std::string& name) {
    fs::create_directories(home / "Music");
    writeBytes(home / "Music" / name, "not really audio");
    settle(home / "Music" / name);
  };
  copySong("Band - One.mp3");
  CompanionProcess companion(
      dir, {"-headless"},
      {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}});
  ASSERT_TRUE(companion.waitListening()) << companion.stderrText();

  auto holds = [](const std::string& message) {
    return eventually(
        [&] {
          auto h = health();
          return h && logged(*h, message);
        },
        60s);
  };
  ASSERT_TRUE(holds("Scan finished: 1 files, 0 issues")) << companion.stderrText();
  // A change found by the watcher (or, had it come before the first watch, by the periodic
  // scan); the scan it starts saves the engine state inside the watched folder.
  copySong("Band - Two.mp3");
  ASSERT_TRUE(holds("Scan finished: 2 files, 0 issues")) << companion.stderrText();

  const auto after = health();
  ASSERT_TRUE(after);
  const bool another = eventually(
      [&] {
        auto h = health();
        return h && (scansFinished(*h) != scansFinished(*after) || h->lastScan != after->lastScan);
      },
      15s);
  EXPECT_FALSE(another) << "a scan started by the companion's own save";

  copySong("Band - Three.mp3");
  EXPECT_TRUE(holds("Scan finished: 3 files, 0 issues")) << companion.stderrText();
}

}  // namespace
}  // namespace quillmere::test
