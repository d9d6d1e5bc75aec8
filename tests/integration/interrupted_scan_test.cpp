// The real binary stopped in the middle of a first scan: what it read before the stop is kept
// in its saved state, the probe it was running is ended and its file left unread, and the next
// start reads only the rest and ends as an uninterrupted scan ends: the same inventory, the same
// "Found N new songs" line and the same notification. A stub "ffprobe" on PATH notes every file
// it is asked about and takes a little while for each; a notification server of the test's own
// on a private bus receives the notifications.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/config.hpp"
#include "core/state_codec.hpp"
#include "library/scan_readers.hpp"
#include "support/audio_fixtures.hpp"
#include "support/companion_process.hpp"
#include "support/notification_server.hpp"
#include "support/private_bus.hpp"
#include "util/file_write.hpp"

namespace quillmere::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr const char* kReply =
    R"({"streams":[{"codec_name":"mp3","sample_rate":"44100","channels":2,"bit_rate":"320000",)"
    R"("duration":"215.340000"}],"format":{"duration":"215.340000"}})";

struct Library {
  TempDir home;
  fs::path music = home / "music";
  fs::path probed = home / "probed.txt";
  fs::path statePath = home / "config" / "Quillmere" / "companion.json.index.json";
  std::vector<std::string> files;

  Library() {
    fs::create_directories(music);
    for (int i = 0; i < kFiles; ++i) {
      const auto path =
          music / fmt::format("Album {:02}", i / 20) / fmt::format("{:03} Artist - Song.mp3", i);
      fs::create_directories(path.parent_path());
      writeBytes(path, "not really audio");
      fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);  // settled
      files.push_back(path.string());
    }
    config c;
    c.DeviceID = "5b0c3e2a-9d41-4c71-8f25-6a1e0d7b9c34";
    c.Folders = {music.string()};
    EXPECT_TRUE(makeFolders(home / "config" / "Quillmere"));
    EXPECT_TRUE(
        writeFileDurably(home / "config" / "Quillmere" / "companion.json", encodeConfig(c)));
    // The companion's PATH starts with <home>/bin.
    installStubs(home);
    writeBytes(home / "bin" / "ffprobe",
               "#!/bin/sh\nfor last; do :; done\nprintf '%s\\n' \"$last\" >> '" + probed.string() +
                   "'\nsleep 0.05\nprintf '%s' '" + kReply + "'\n");
    fs::permissions(home / "bin" / "ffprobe", fs::perms::owner_all);
  }

  std::vector<std::string> probedFiles() const {
    std::ifstream in(probed);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::optional<engineState> saved() const {
    auto text = readFile(statePath);
    if (!text) return std::nullopt;
    auto state = decodeState(*text);
    if (!state) return std::nullopt;
    return std::move(*state);
  }
  bool committed() const {
    auto st = saved();
    return st && st->Snapshot->Files && st->Snapshot->Files->size() == files.size();
  }
};

std::vector<std::string> messages(const std::vector<activity>& log) {
  std::vector<std::string> out;
  for (const auto& a : log) out.push_back(a.Message);
  return out;
}

std::vector<std::string> shown(const std::vector<NotifyCall>& calls, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < calls.size(); ++i)
    out.push_back(calls[i].summary + "|" + calls[i].body);
  return out;
}

TEST(InterruptedScan, RestartReadsOnlyWhatTheStoppedScanLeftUnread) {
  auto bus = PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  auto server = NotificationServer::start(bus->address());
  ASSERT_TRUE(server) << server.error().message;
  NotificationServer& notifications = **server;
  Library lib;
  // The stub stands in for the per-file `ffprobe`, not for the prober beside the companion.
  const std::map<std::string, std::string> desktop = {{"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                                                      {"QUILLMERE_PROBE", "ffprobe"}};

  // The uninterrupted first scan, to compare with.
  engineState reference;
  std::vector<std::string> referenceShown;
  {
    CompanionProcess p(lib.home, {}, desktop);
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    ASSERT_TRUE(eventually([&] { return lib.committed(); }, 90s)) << p.stderrText();
    ASSERT_TRUE(eventually([&] { return !notifications.calls().empty(); }));
    p.signal(SIGTERM);
    ASSERT_EQ(p.waitExit(), 0) << p.stderrText();
    reference = *lib.saved();
    referenceShown = shown(notifications.calls(), 0);
  }
  ASSERT_EQ(lib.probedFiles().size(), lib.files.size());
  fs::remove(lib.statePath);
  fs::remove(lib.probed);

  // The same first scan, stopped halfway.
  const std::size_t shownBefore = notifications.calls().size();
  {
    CompanionProcess p(lib.home, {}, desktop);
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    ASSERT_TRUE(eventually([&] { return lib.probedFiles().size() >= kFiles / 2; }, 90s))
        << p.stderrText();
    p.signal(SIGTERM);
    ASSERT_EQ(p.waitExit(), 0) << p.stderrText();
  }
  const auto probedFirst = lib.probedFiles();
  auto stopped = lib.saved();
  ASSERT_TRUE(stopped) << "the state is written at shutdown";
  EXPECT_FALSE(stopped->Snapshot->Files) << "the stopped scan committed nothing";
  EXPECT_FALSE(stopped->Pending);
  std::set<std::string> kept;
  for (const auto& [ref, entry] : *stopped->Cache) {
    kept.insert(entry.Path.str());
    EXPECT_EQ(entry.Metadata->DurationMs, 215'340) << entry.Path << ": read whole";
  }
  ASSERT_FALSE(kept.empty());
  ASSERT_LT(kept.size(), lib.files.size());
  std::set<std::string> unread(lib.files.begin(), lib.files.end());
  for (const auto& path : kept) unread.erase(path);
  // Every file read is kept, but those whose probe the stop ended: one per reader at most.
  std::set<std::string> probedButNotKept(probedFirst.begin(), probedFirst.end());
  for (const auto& path : kept) {
    EXPECT_TRUE(probedButNotKept.contains(path)) << path;
    probedButNotKept.erase(path);
  }
  EXPECT_LE(probedButNotKept.size(), scanReaderCount());

  // The restart reads the rest, and only the rest.
  fs::remove(lib.probed);
  const std::size_t shownAtRestart = notifications.calls().size();
  {
    CompanionProcess p(lib.home, {}, desktop);
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    ASSERT_TRUE(eventually([&] { return lib.committed(); }, 90s)) << p.stderrText();
    ASSERT_TRUE(eventually([&] { return notifications.calls().size() > shownAtRestart; }));
    p.signal(SIGTERM);
    ASSERT_EQ(p.waitExit(), 0) << p.stderrText();
  }
  const auto probedAgain = lib.probedFiles();
  EXPECT_EQ(std::set<std::string>(probedAgain.begin(), probedAgain.end()), unread);
  EXPECT_EQ(probedAgain.size(), unread.size()) << "each once";

  auto final = lib.saved();
  ASSERT_TRUE(final);
  const inventory& got = *final->Snapshot;
  const inventory& want = *reference.Snapshot;
  EXPECT_EQ(got.DeviceID, want.DeviceID);
  EXPECT_EQ(got.DeviceName, want.DeviceName);
  EXPECT_EQ(got.FolderCount, want.FolderCount);
  EXPECT_EQ(got.Issues, want.Issues);
  ASSERT_EQ(got.Files->size(), want.Files->size());
  for (std::size_t i = 0; i < got.Files->size(); ++i)
    EXPECT_EQ(*(*got.Files)[i], *(*want.Files)[i]) << i;
  EXPECT_EQ(final->Task.Phase, reference.Task.Phase);
  EXPECT_EQ(final->Task.Message, reference.Task.Message);
  EXPECT_EQ(final->Task.Total, reference.Task.Total);
  EXPECT_EQ(final->Task.NewFiles, reference.Task.NewFiles);
  EXPECT_EQ(final->Task.Issues, reference.Task.Issues);
  ASSERT_TRUE(final->Pending);
  EXPECT_EQ(final->Task.ScanID, final->Pending->ID);

  // What the restart told the user is what the uninterrupted scan told: its newest activity
  // lines, in front of those saved at the stop, and its notification.
  const auto wantLines = messages(reference.Activity);
  EXPECT_EQ(wantLines, (std::vector<std::string>{"Scan finished: 200 files, 0 issues",
                                                 "Found 200 new songs; identifying music"}));
  auto lines = messages(final->Activity);
  ASSERT_EQ(lines.size(), wantLines.size() + stopped->Activity.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), wantLines);
  EXPECT_EQ(shown(notifications.calls(), shownAtRestart), referenceShown);
  EXPECT_EQ(referenceShown, (std::vector<std::string>{
                                "New music found|200 new songs found. Reading tags, then matching "
                                "artist, album and artwork\u2026"}));
  EXPECT_EQ(shown(notifications.calls(), shownBefore).size(), 2u)
      << "the stopped scan told the user once too, when it began";
}

}  // namespace
}  // namespace quillmere::test
