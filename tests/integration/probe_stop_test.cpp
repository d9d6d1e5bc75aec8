// The real binary stopped while its prober hangs on a file: the stop ends the prober at once,
// so the scan hands over what it read before the shutdown's deadline and the saved state holds
// it, and no prober outlives the companion. A test prober that hangs on the file asking it to
// plays the prober (tests/helpers/test_prober.cpp).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "core/config.hpp"
#include "core/state_codec.hpp"
#include "support/audio_fixtures.hpp"
#include "support/companion_process.hpp"
#include "util/file_write.hpp"

namespace quillmere::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ProbeStop, TheStopSignalEndsAHangingProberAndTheCompanionInTime) {
  TempDir home;
  const fs::path music = home / "music";
  fs::create_directories(music);
  const fs::path fine = music / "01 fine.mp3", hang = music / "02 hang.mp3";
  writeBytes(fine, "fine");
  writeBytes(hang, "hang");
  for (const auto& p : {fine, hang}) fs::last_write_time(p, fs::file_time_type::clock::now() - 1h);
  config c;
  c.DeviceID = "5b0c3e2a-9d41-4c71-8f25-6a1e0d7b9c34";
  c.Folders = {music.string()};
  ASSERT_TRUE(makeFolders(home / "config" / "Quillmere"));
  ASSERT_TRUE(writeFileDurably(home / "config" / "Quillmere" / "companion.json", encodeConfig(c)));
  const fs::path log = home / "asked.txt";
  auto asked = [&] {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  CompanionProcess p(
      home, {"-headless"},
      {{"QUILLMERE_PROBE", QUILLMERE_TEST_PROBER}, {"TEST_PROBER_LOG", log.string()}});
  ASSERT_TRUE(p.waitListening()) << p.stderrText();
  ASSERT_TRUE(eventually([&] { return asked().size() == 2; }, 60s)) << p.stderrText();
  const pid_t prober = std::stoi(asked().back());
  p.signal(SIGTERM);
  ASSERT_EQ(p.waitExit(), 0) << p.stderrText();
  EXPECT_NE(p.stderrText().find(std::string("Audio probe: ") + QUILLMERE_TEST_PROBER +
                                " (named by QUILLMERE_PROBE)"),
            std::string::npos)
      << p.stderrText();

  // Had the scan still been waiting on the prober when the deadline passed, the state saved at
  // shutdown would lack the file read before the hang.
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
  EXPECT_TRUE(eventually([&] { return ::kill(prober, 0) != 0; }, 10s)) << "prober still runs";
}

}  // namespace
}  // namespace quillmere::test
