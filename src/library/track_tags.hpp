// Reads a track's tags (title, artist, album, year, track and disc number, picture presence)
// from an open audio file, whatever its name says. Safe to call from several threads on
// different files.
#pragma once

#include <string>

#include "util/error.hpp"

namespace quillmere {

struct trackTags {
  std::string Title;  // text values are UTF-8, trimmed of white space at both ends
  std::string Artist;
  std::string Album;
  int Year = 0;
  int TrackNumber = 0;  // the number of a "number/total" pair
  int DiscNumber = 0;
  bool HasPicture = false;
};

// Reads the tags of the file open on `fd` (the descriptor stays the caller's). Fails when the
// content is no container with tags the reader knows, or when those tags are damaged.
Result<trackTags> readTrackTags(int fd);

// The leading decimal number of a tag value such as "3/12" or " 03 ", or 0 without one.
int leadingNumber(std::string_view text);

}  // namespace quillmere
