// What a track's file name says about it when its tags do not: the stem of the name as the
// default title, and "Artist - Title" stems split into artist and title.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// The last component of a "/"-separated relative path without its extension (from the last
// "." of that component): "Album/01 Song.mp3" gives "01 Song".
std::string_view fileNameStem(std::string_view relative);

struct artistAndTitle {
  std::string Artist;
  std::string Title;
};

// Splits a stem at its first " - " into a trimmed artist and title; nothing when there is no
// separator or either side is blank.
std::optional<artistAndTitle> splitArtistTitle(std::string_view stem);

}  // namespace quillmere
