// Which container a file's bytes open with decides how its tags are read.
#include "library/tag_format.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {
namespace {

// Takes ints because a value such as 0xFF does not fit a signed char and could not stand in a
// braced list of char without a cast. Zero bytes are kept, as the string carries its own length.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The packet length goes into one byte of the segment table, so a packet must stay below 255
// bytes: 255 would mean that it continues in a further segment. The Ogg FLAC packet below is 5 +
// 40 = 45 bytes.
std::string oggPage(std::string_view packet) {
  // Capture pattern, version, flags, granule (8), serial (4), sequence (4), CRC (4), then one
  // segment holding the packet.
  std::string page = "OggS";
  // Version and flags take one byte each, so 1 + 1 + 8 + 4 + 4 + 4 = 22. The segment count then
  // lands at offset 26 and the packet at 28. The CRC stays zero, so recognition must not depend on
  // it.
  page += std::string(22, '\0');
  page.push_back(1);
  page.push_back(static_cast<char>(packet.size()));
  page += packet;
  return page;
}

struct SniffCase {
  const char* name;
  std::string content;
  std::optional<tagFormat> want;
};

TEST(SniffTagFormat, RecognisesContainersByTheirBytes) {
  // The length is given because the literal holds zero bytes; without it the string would end
  // after four.
  const std::string id3Empty = std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10);
  const std::string junk(300, 'x');
  // Flag 0x10 adds a 10-byte footer after the ID3 tag, so there fLaC starts at 20, not 10. A size
  // byte of 0x80 breaks the rule that its top bit is clear. The layer bits part 0xFB (layer 3)
  // from 0xF1 (ADTS).
  const SniffCase cases[] = {
      {"id3 then mpeg", id3Empty + bytes({0xFF, 0xFB, 0x90, 0x64}), tagFormat::mpeg},
      {"id3 then flac", id3Empty + "fLaC" + junk, tagFormat::flac},
      {"id3 with a footer then flac",
       std::string("ID3\x04\x00\x10\x00\x00\x00\x00", 10) + std::string(10, '\0') + "fLaC",
       tagFormat::flac},
      {"id3 with a bad size", std::string("ID3\x03\x00\x00\x80\x00\x00\x00", 10), tagFormat::mpeg},
      {"flac", "fLaC" + junk, tagFormat::flac},
      {"ogg vorbis", oggPage("\x01vorbis" + junk.substr(0, 20)), tagFormat::oggVorbis},
      {"ogg opus", oggPage("OpusHead" + junk.substr(0, 11)), tagFormat::oggOpus},
      {"ogg flac",
       oggPage("\x7F"
               "FLAC" +
               junk.substr(0, 40)),
       tagFormat::oggFlac},
      {"ogg theora", oggPage("\x80theora" + junk.substr(0, 20)), std::nullopt},
      {"ogg cut short", "OggS" + std::string(10, '\0'), std::nullopt},
      {"mp4", bytes({0, 0, 0, 0x20}) + "ftypM4A " + junk, tagFormat::mp4},
      {"wave", "RIFF" + bytes({0x24, 0, 0, 0}) + "WAVEfmt " + junk, tagFormat::wav},
      {"riff avi", "RIFF" + bytes({0x24, 0, 0, 0}) + "AVI LIST" + junk, std::nullopt},
      {"aiff", "FORM" + bytes({0, 0, 1, 0}) + "AIFFCOMM" + junk, tagFormat::aiff},
      {"aifc", "FORM" + bytes({0, 0, 1, 0}) + "AIFCFVER" + junk, tagFormat::aiff},
      {"mpeg layer 3 frame", bytes({0xFF, 0xFB, 0x90, 0x64}) + junk, tagFormat::mpeg},
      {"adts aac frame", bytes({0xFF, 0xF1, 0x50, 0x80}) + junk, std::nullopt},
      {"bare id3v1 at the end", junk + "TAG" + std::string(125, ' '), tagFormat::mpeg},
      {"text", junk, std::nullopt},
      {"empty", "", std::nullopt},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    auto path = dir / "file";
    test::writeBytes(path, c.content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(sniffTagFormat(fd.get()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmere
