// The real binary on a machine that fails: a drive that is not mounted when the companion
// scans, a disk that fills up under an import, and two launches at once. Drives and full disks
// are small memory file systems mounted in the test's own mount namespace (integration/main).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "core/config.hpp"
#include "core/state_codec.hpp"
#include "library/file_reference.hpp"
#include "support/companion_process.hpp"
#include "support/inventory_fetch.hpp"
#include "support/paired_home.hpp"
#include "support/raw_http.hpp"
#include "support/tmpfs_mount.hpp"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://127.0.0.1:8085";
constexpr const char* kBoundary = "----quillmereDiskBoundary";

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Asks for a scan now instead of at the next periodic one.
void rescan(const PairedAccount& account) {
  auto r = exchange(request(
      "POST", "/rescan", kOrigin,
      "X-Quillmere-Session: " + sessionToken(account, "library") + "\r\nContent-Length: 0\r\n"));
  ASSERT_TRUE(r);
}

// How often the activity log, as /health shows it, tells of new songs.
std::size_t newSongLines() {
  auto r = exchange(request("GET", "/health", kOrigin));
  if (!r) return 0;
  std::size_t n = 0;
  for (auto at = r->body.find("new song"); at != std::string::npos;
       at = r->body.find("new song", at + 1))
    ++n;
  return n;
}

// A file with a modification time a minute ago, so that no scan takes it for a copy.
void writeSettled(const fs::path& p, const std::string& bytes, timespec* stamp = nullptr) {
  std::ofstream(p, std::ios::binary) << bytes;
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 60;
  times[0].tv_nsec = 0;
  if (stamp) times[0] = *stamp;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A music folder that is the mount point of a drive. Unmounted, the folder is left behind on
// the system disk with nothing in it: its tracks stay, unavailable, with the folder's issue,
// across a restart; the drive back with the same files makes them available again without
// announcing them as new.
TEST(DiskFailures, DriveNotMountedKeepsItsTracksAcrossARestart) {
  TempDir home;
  const fs::path drive = home / "drive";
  fs::create_directories(drive);
  TmpfsMount mounted(drive);
  if (auto refused = mounted.mount(); !refused.empty())
    GTEST_SKIP() << "needs a mount namespace of its own: " << refused;
  const std::string folder = fs::canonical(drive).string();
  timespec stamp{};
  ::clock_gettime(CLOCK_REALTIME, &stamp);
  stamp.tv_sec -= 60;
  writeSettled(drive / "Artist - Song.mp3", "not really audio", &stamp);
  PairedAccount account;
  seedPairedHome(home, account, {folder});
  const std::string ref = fileReference(account.DeviceID, folder + "/Artist - Song.mp3");

  auto tracks = [&](const inventory& inv) {
    std::vector<std::string> out;
    for (const auto& f : *inv.Files)
      out.push_back(f->Ref.str() + " " + f->Title + " " +
                    (f->Available ? "available" : "unavailable"));
    return out;
  };
  const std::vector<std::string> available{ref + " Song available"};
  const std::vector<std::string> unavailable{ref + " Song unavailable"};
  const std::vector<std::string> folderIssue{
      "A selected music folder is inaccessible. Previous file records retained."};
  std::optional<inventory> inv;
  {
    CompanionProcess p(home);
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    ASSERT_TRUE(eventually(
        [&] { return (inv = fetchInventory(account, kOrigin)) && !inv->Files->empty(); }, 20s));
    EXPECT_EQ(tracks(*inv), available);
    ASSERT_TRUE(mounted.unmount());
    rescan(account);
    ASSERT_TRUE(eventually(
        [&] { return (inv = fetchInventory(account, kOrigin)) && !inv->Issues->empty(); }, 60s))
        << p.stderrText();
    EXPECT_EQ(tracks(*inv), unavailable);
    EXPECT_EQ(*inv->Issues, folderIssue);
    p.signal(SIGTERM);
    ASSERT_EQ(p.waitExit(), 0);
  }
  {
    // Restarted while the drive is still away.
    CompanionProcess p(home);
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    const std::string state = home.path().string() + "/config/Quillmere/companion.json.index.json";
    ASSERT_TRUE(eventually(
        [&] {
          auto r = exchange(request("GET", "/health", kOrigin));
          return r && r->body.find("\"phase\":\"indexing\"") == std::string::npos &&
                 (inv = fetchInventory(account, kOrigin)).has_value() && inv->Files->size() == 1 &&
                 !(*inv->Files)[0]->Available;
        },
        20s))
        << p.stderrText();
    EXPECT_EQ(tracks(*inv), unavailable);
    EXPECT_EQ(*inv->Issues, folderIssue);

    // The drive comes back with the same file.
    const std::size_t announced = newSongLines();
    EXPECT_EQ(announced, 1u) << "the first scan's";
    ASSERT_EQ(mounted.mount(), "");
    writeSettled(drive / "Artist - Song.mp3", "not really audio", &stamp);
    rescan(account);
    ASSERT_TRUE(eventually(
        [&] {
          return (inv = fetchInventory(account, kOrigin)) && inv->Issues->empty() &&
                 !inv->Files->empty();
        },
        60s))
        << p.stderrText();
    EXPECT_EQ(tracks(*inv), available);
    EXPECT_EQ(newSongLines(), announced) << "announced again";
    p.signal(SIGTERM);
    ASSERT_EQ(p.waitExit(), 0);
  }
}

std::vector<std::string> tracksOf(const inventory& inv) {
  std::vector<std::string> out;
  for (const auto& f : *inv.Files)
    out.push_back(f->Title + (f->Available ? " available" : " unavailable"));
  return out;
}

// Changes the owner of everything below `dir`, `dir` included.
void chownAll(const fs::path& dir, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(dir.c_str(), uid, gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(dir))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
}

// A song the user may not open (another user's, in a shared folder), with the companion run
// as an ordinary user: it is told of as an issue, and read by the next periodic scan once it
// can be opened. Its mode is changed through a second link outside the music folder, so that
// no folder event brings on a scan: only the periodic scan's look at the file can find it.
TEST(DiskFailures, SongTheUserMayNotOpenIsReadOnceItCanBe) {
  TempDir home;
  const fs::path music = home / "music";
  fs::create_directories(music);
  fs::create_directories(home / "elsewhere");
  writeSettled(music / "Band - Open.mp3", "not really audio");
  writeSettled(music / "Band - Locked.mp3", "not really audio either");
  const std::string folder = fs::canonical(music).string();
  PairedAccount account;
  seedPairedHome(home, account, {folder});
  const RunAs user{65534, 65534};
  chownAll(home.path(), user.uid, user.gid);
  // Root's, readable by root alone; the second link is how its owner will let others read it.
  ASSERT_EQ(::lchown((music / "Band - Locked.mp3").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((music / "Band - Locked.mp3").c_str(), 0600), 0);
  ASSERT_EQ(::link((music / "Band - Locked.mp3").c_str(), (home / "elsewhere" / "link").c_str()),
            0);

  CompanionProcess p(home, {"-headless"}, {}, user);
  ASSERT_TRUE(p.waitListening()) << p.stderrText();
  std::optional<inventory> inv;
  ASSERT_TRUE(eventually(
      [&] { return (inv = fetchInventory(account, kOrigin)) && !inv->Files->empty(); }, 20s))
      << p.stderrText();
  EXPECT_EQ(tracksOf(*inv), std::vector<std::string>{"Open available"});
  EXPECT_EQ(*inv->Issues,
            std::vector<std::string>{"An item in a selected folder could not be read."});
  EXPECT_EQ(newSongLines(), 1u) << "one line for the two songs found";

  ASSERT_EQ(::chmod((home / "elsewhere" / "link").c_str(), 0644), 0);
  // Within one periodic scan (every 30 s).
  ASSERT_TRUE(eventually(
      [&] { return (inv = fetchInventory(account, kOrigin)) && inv->Files->size() == 2; }, 45s))
      << p.stderrText();
  std::vector<std::string> both{"Locked available", "Open available"};
  auto got = tracksOf(*inv);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, both);
  EXPECT_TRUE(inv->Issues->empty());
  EXPECT_EQ(newSongLines(), 1u) << "not announced again";
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0);
}

// A music folder its owner emptied, on the disk it always lay on: its songs go, without the
// issue of a folder that cannot be reached, also after a restart.
TEST(DiskFailures, EmptiedFolderLosesItsSongsWithoutAnIssue) {
  TempDir home;
  const fs::path music = home / "music";
  fs::create_directories(music / "Album");
  writeSettled(music / "Album" / "Band - Song.mp3", "not really audio");
  const std::string folder = fs::canonical(music).string();
  PairedAccount account;
  seedPairedHome(home, account, {folder});
  auto emptyScans = [] {
    auto r = exchange(request("GET", "/health", kOrigin));
    std::size_t n = 0;
    const std::string line = "Scan finished: 0 files, 0 issues";
    for (auto at = r ? r->body.find(line) : std::string::npos; at != std::string::npos;
         at = r->body.find(line, at + 1))
      ++n;
    return n;
  };
  std::optional<inventory> inv;
  std::size_t scansBefore = 0;
  {
    CompanionProcess p(home);
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    ASSERT_TRUE(eventually(
        [&] { return (inv = fetchInventory(account, kOrigin)) && !inv->Files->empty(); }, 20s));
    EXPECT_EQ(tracksOf(*inv), std::vector<std::string>{"Song available"});
    fs::remove_all(music / "Album");
    rescan(account);
    ASSERT_TRUE(eventually(
        [&] { return (inv = fetchInventory(account, kOrigin)) && inv->Files->empty(); }, 60s))
        << p.stderrText();
    EXPECT_TRUE(inv->Issues->empty());
    scansBefore = emptyScans();
    p.signal(SIGTERM);
    ASSERT_EQ(p.waitExit(), 0);
  }
  // Restarted: its start-up scan (one more line in the saved activity log) finds the folder
  // empty once more, and tells no issue.
  CompanionProcess p(home);
  ASSERT_TRUE(p.waitListening()) << p.stderrText();
  ASSERT_TRUE(eventually([&] { return emptyScans() > scansBefore; }, 20s)) << p.stderrText();
  inv = fetchInventory(account, kOrigin);
  ASSERT_TRUE(inv);
  EXPECT_TRUE(inv->Files->empty());
  EXPECT_TRUE(inv->Issues->empty());
  EXPECT_EQ(inv->FolderCount, 1);
}

// An import onto a disk that fills up: 507 with what happened, and nothing left behind.
TEST(DiskFailures, ImportOntoAFullDiskAnswers507AndLeavesNothing) {
  TempDir home;
  const fs::path music = home / "music";
  fs::create_directories(music);
  TmpfsMount mounted(music);  // 4 MiB
  if (auto refused = mounted.mount(); !refused.empty())
    GTEST_SKIP() << "needs a mount namespace of its own: " << refused;
  const std::string folder = fs::canonical(music).string();
  PairedAccount account;
  seedPairedHome(home, account, {folder});
  CompanionProcess p(home);
  ASSERT_TRUE(p.waitListening()) << p.stderrText();

  const std::string body = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"Big.flac\"\r\nContent-Type: audio/flac\r\n\r\n" +
                           std::string(6 << 20, 'a') + "\r\n--" + kBoundary + "--\r\n";
  auto r = exchange(
      request("POST", "/files/import?folder=" + folderReference(account.DeviceID, folder), kOrigin,
              "X-Quillmere-Session: " + sessionToken(account, "library") +
                  "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
      body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 507);
  EXPECT_EQ(r->body, "There is not enough free space in that music folder for this file.\n");
  EXPECT_TRUE(entries(music).empty());
}

// A second launch while a companion runs hands over without touching the configuration file:
// only the process that owns the port rewrites it.
TEST(DiskFailures, SecondLaunchLeavesTheConfigurationFileAlone) {
  TempDir home;
  installStubs(home);
  CompanionProcess first(home);
  ASSERT_TRUE(first.waitListening()) << first.stderrText();
  const fs::path config = home / "config" / "Quillmere" / "companion.json";
  struct stat before = {};
  ASSERT_EQ(::stat(config.c_str(), &before), 0);

  CompanionProcess second(home);
  EXPECT_EQ(second.waitExit(), 0) << second.stderrText();
  struct stat after = {};
  ASSERT_EQ(::stat(config.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten by the second launch";
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace quillmere::test
