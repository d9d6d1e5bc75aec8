// The real binary stopped while its probers hang on files: the stop ends every prober at once,
// so the scan hands over what it read before the shutdown's deadline and the saved state holds
// it, and no prober outlives the companion. A test prober that hangs on the files asking it to
// plays the prober (tests/helpers/test_prober.cpp).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/config.hpp"
#include "core/state_codec.hpp"
#include "support/audio_fixtures.hpp"
#include "support/companion_process.hpp"
#include "util/file_write.hpp"

namespace quillmere::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct stopCase {
  const char* readers;                // QUILLMERE_SCAN_WORKERS
  std::vector<std::string> contents;  // of the files "01 …", "02 …", in order
  std::size_t askedBeforeStop;        // requests once every reader hangs
};

TEST(ProbeStop, TheStopSignalEndsHangingProbersAndTheCompanionInTime) {
  // With one reader the file before the hang is read; with two, one reader hangs on the first
  // file while the other reads the second and hangs on the third.
  const stopCase cases[] = {
      {"1", {"fine", "hang"}, 2},
      {"2", {"hang", "fine", "hang"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readers);
    TempDir home;
    const fs::path music = home / "music";
    fs::create_directories(music);
    fs::path fine;
    for (std::size_t i = 0; i < c.contents.size(); ++i) {
      const fs::path p = music / (std::to_string(i + 1) + " " + c.contents[i] + ".mp3");
      writeBytes(p, c.contents[i]);
      fs::last_write_time(p, fs::file_time_type::clock::now() - 1h);
      if (c.contents[i] == "fine") fine = p;
    }
    config settings;
    settings.DeviceID = "5b0c3e2a-9d41-4c71-8f25-6a1e0d7b9c34";
    settings.Folders = {music.string()};
    ASSERT_TRUE(makeFolders(home / "config" / "Quillmere"));
    ASSERT_TRUE(
        writeFileDurably(home / "config" / "Quillmere" / "companion.json", encodeConfig(settings)));
    const fs::path log = home / "asked.txt";
    auto asked = [&] {
      std::ifstream in(log);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines;
    };

    CompanionProcess p(home, {"-headless"},
                       {{"QUILLMERE_PROBE", QUILLMERE_TEST_PROBER},
                        {"TEST_PROBER_LOG", log.string()},
                        {"QUILLMERE_SCAN_WORKERS", c.readers}});
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    ASSERT_TRUE(eventually([&] { return asked().size() == c.askedBeforeStop; }, 60s))
        << p.stderrText();
    std::set<pid_t> probers;
    for (const auto& line : asked()) probers.insert(std::stoi(line));
    p.signal(SIGTERM);
    ASSERT_EQ(p.waitExit(), 0) << p.stderrText();
    EXPECT_NE(p.stderrText().find(std::string("Audio probe: ") + QUILLMERE_TEST_PROBER +
                                  " (named by QUILLMERE_PROBE)"),
              std::string::npos)
        << p.stderrText();

    // Had the scan still been waiting on a prober when the deadline passed, the state saved
    // at shutdown would lack the file read.
    auto text = readFile(home / "config" / "Quillmere" / "companion.json.index.json");
    ASSERT_TRUE(text);
    auto state = decodeState(*text);
    ASSERT_TRUE(state) << state.error().message;
    std::map<std::string, inventoryFile> cached;
    for (const auto& [ref, entry] : *state->Cache) cached[entry.Path.str()] = *entry.Metadata;
    ASSERT_EQ(cached.size(), 1u) << *text;
    ASSERT_TRUE(cached.contains(fine.string())) << *text;
    EXPECT_EQ(cached[fine.string()].AudioCodec, "test");
    EXPECT_EQ(cached[fine.string()].DurationMs, 1'500);
    for (const pid_t prober : probers)
      EXPECT_TRUE(eventually([&] { return ::kill(prober, 0) != 0; }, 10s)) << "prober still runs";
  }
}

}  // namespace
}  // namespace quillmere::test
