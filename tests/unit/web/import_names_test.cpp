/*
 * Checks, as pure string rules, which file names an import may keep, which names are tried when
 * one is taken, and how the temporary file is called. No file is touched.
 */
#include "web/import_names.hpp"

#include <gtest/gtest.h>

namespace quillmere::web {
namespace {

TEST(ImportNames, Rules) {
  const std::string longStem(235, 'a');
  struct Case {
    std::string name;
    bool allowed;
  };
  // The extension is matched in either case, and the limit counts the bytes of the whole name: 235
  // + 5 for ".flac" is 240, the longest allowed. A tab or a colon passes, but a slash, backslash,
  // NUL, CR or LF does not. The NUL row gives its length of 7, since the literal would otherwise
  // end at "a" and be refused merely for having no extension.
  const Case cases[] = {
      {"Song.mp3", true},
      {"Song.MP3", true},
      {"a.m4a", true},
      {"a.flac", true},
      {"a.wav", true},
      {"a.aiff", true},
      {"a.aif", true},
      {"a.ogg", true},
      {"a.opus", true},
      {"a.wma", true},
      {"a.aac", true},
      {"a.ape", true},
      {"a.alac", true},
      {"Track 01: Intro\t(live).mp3", true},
      {"\xC3\xA9t\xC3\xA9.flac", true},
      {"\xE2\x80\xAE"
       "3pm.exe.mp3",
       true},                        // a right-to-left mark is only a character
      {longStem + ".flac", true},    // 240 bytes
      {longStem + "a.flac", false},  // 241 bytes
      {"", false},
      {".mp3", false},
      {".hidden.mp3", false},
      {"notes.txt", false},
      {"noextension", false},
      {"song.mp3.part", false},
      // Not UTF-8: stored under these bytes, it would be reported under other ones.
      {"\xFF\xFE.mp3", false},      // no lead byte
      {"\xC3.mp3", false},          // sequence cut short
      {"\xC0\xAE.mp3", false},      // overlong "."
      {"\xED\xA0\x80.mp3", false},  // UTF-16 surrogate
      {"\xE9t\xE9.mp3", false},     // Latin-1
      {"a/b.mp3", false},
      {"../x.mp3", false},
      {"a\\b.mp3", false},
      {std::string("a\0b.mp3", 7), false},
      {"a\rb.mp3", false},
      {"a\nb.mp3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(importNameAllowed(c.name), c.allowed) << c.name;
}

TEST(ImportNames, Candidates) {
  // Number 1 is the name itself; from 2 on, the number goes before the last dot, so "a.b.flac"
  // keeps "a.b" as its stem.
  EXPECT_EQ(candidateName("Song.mp3", 1), "Song.mp3");
  EXPECT_EQ(candidateName("Song.mp3", 2), "Song (2).mp3");
  EXPECT_EQ(candidateName("Song.MP3", 2), "Song (2).MP3");
  EXPECT_EQ(candidateName("a.b.flac", 100), "a.b (100).flac");
}

TEST(ImportNames, TemporaryName) {
  std::array<std::uint8_t, 12> random{0x00, 0x01, 0xab, 0xff, 0x10, 0x20,
                                      0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  // Each of the 12 bytes becomes two lower-case hex digits with leading zeros kept, so the name
  // has a fixed length.
  EXPECT_EQ(temporaryImportName(random), ".quillmere-import-0001abff1020304050607080.partial");
}

}  // namespace
}  // namespace quillmere::web
