/*
 * Checks that the extension after the last dot alone decides the format, which comes back in lower
 * case, or empty for a name that is not audio.
 */
#include "library/audio_formats.hpp"

#include <gtest/gtest.h>

namespace quillmere::libraryscan {
namespace {

TEST(AudioFormat, NamesTheTwelveFormatsWhateverTheCase) {
  struct Case {
    const char* name;
    const char* format;
  };
  // ".mp3" counts although nothing precedes the dot, while "mp3" has no dot and fails. Near
  // misses, a trailing space and non-ASCII bytes must not match.
  const Case cases[] = {
      {"a.mp3", "mp3"},     {"a.m4a", "m4a"},
      {"a.flac", "flac"},   {"a.wav", "wav"},
      {"a.aiff", "aiff"},   {"a.aif", "aif"},
      {"a.ogg", "ogg"},     {"a.opus", "opus"},
      {"a.wma", "wma"},     {"a.aac", "aac"},
      {"a.ape", "ape"},     {"a.alac", "alac"},
      {"Track.MP3", "mp3"}, {"Song.AIF", "aif"},
      {"x.FlAc", "flac"},   {".mp3", "mp3"},
      {"v1.2.ogg", "ogg"},  {"song.mp3.part", ""},
      {"README", ""},       {"dot.", ""},
      {"a.mp4", ""},        {"a.mp", ""},
      {"a.flacc", ""},      {"a.aiff ", ""},
      {"a.m4", ""},         {"", ""},
      {"mp3", ""},          {"a.MP\xC3\xA3", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audioFormat(c.name), c.format) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::libraryscan
