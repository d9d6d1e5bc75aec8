// Writes tags of one kind into a tone made by makeTone, with TagLib where it can write that
// kind and by hand for ID3v2.2, which TagLib only reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/audio_fixtures.hpp"

namespace quillmere::test {

enum class tagKind { id3v22, id3v23, id3v24, id3v1, mp4, flac, oggVorbis, opus, wavId3 };

std::string_view nameOf(tagKind kind);
toneKind toneFor(tagKind kind);  // the tone the tags are written into

// Empty strings are left out of the tags; `date`, `track` and `disc` are tag text ("2019",
// "3/12").
struct tagValues {
  std::string title, artist, album, date, track, disc;
  std::optional<std::string> picture;
  std::string pictureMime = "image/png";  // the type the tag states, whatever the bytes are
};

testing::AssertionResult writeTags(const std::filesystem::path& path, tagKind kind,
                                   const tagValues& values);

}  // namespace quillmere::test
