// Replays every fuzz target's corpus (the seeds and each input that once made a target fail)
// through the target's entry point, so that every build, not only the clang fuzz build, runs
// them under its sanitizers. A target's own checks abort on a wrong result.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int json_fuzz_one_input(const std::uint8_t* data, std::size_t size);
extern "C" int multipart_fuzz_one_input(const std::uint8_t* data, std::size_t size);
extern "C" int http_fuzz_one_input(const std::uint8_t* data, std::size_t size);
extern "C" int prober_fuzz_one_input(const std::uint8_t* data, std::size_t size);
extern "C" int state_fuzz_one_input(const std::uint8_t* data, std::size_t size);

namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

class CorpusReplay : public ::testing::TestWithParam<std::pair<const char*, Target>> {};

TEST_P(CorpusReplay, EveryInputRunsCleanly) {
  auto [name, target] = GetParam();
  const std::filesystem::path dir = std::filesystem::path(QUILLMERE_FUZZ_CORPUS) / name;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "no corpus in " << dir;
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay,
                         ::testing::Values(std::pair{"json_fuzz", &json_fuzz_one_input},
                                           std::pair{"multipart_fuzz", &multipart_fuzz_one_input},
                                           std::pair{"http_fuzz", &http_fuzz_one_input},
                                           std::pair{"prober_fuzz", &prober_fuzz_one_input},
                                           std::pair{"state_fuzz", &state_fuzz_one_input}),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
