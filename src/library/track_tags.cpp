/*
 * Gathers a track's tags from one opened file: the common fields through TagLib's general tag
 * interface, the disc number through the property map, and the picture flag through firstPicture.
 * Missing values keep their defaults, while exceptions become an error Result.
 */
#include "library/track_tags.hpp"

#include <taglib/tag.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

#include <climits>
#include <exception>

#include "library/tag_file.hpp"
#include "library/tag_pictures.hpp"
#include "util/trim_space.hpp"

namespace quillmere {
namespace {

std::string text(const TagLib::String& value) {
  return std::string(trimSpace(value.to8Bit(true)));
}

// TagLib hands numbers over as unsigned; a negative tag value wraps around and is dropped.
int number(unsigned int value) {
  // A year of -1 arrives as 4294967295, above INT_MAX, and becomes 0, the same as no year.
  return value > INT_MAX ? 0 : static_cast<int>(value);
}

TagLib::Tag* primaryTag(openedTagFile& opened) {
  // A WAVE file's tag() is only its ID3v2 chunk; fall back on its INFO list.
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(opened.file.get())) {
    // With an ID3v2 chunk present the INFO list is not consulted, even for fields the chunk leaves
    // empty.
    if (wav->hasID3v2Tag()) return wav->ID3v2Tag();
    return wav->InfoTag();
  }
  return opened.file->tag();
}

}  // namespace

int leadingNumber(std::string_view value) {
  value = trimSpace(value);
  long long n = 0;
  std::size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10 + (value[i] - '0');
    // Checked after each digit, so `n` cannot overflow however long the value: "2147483648" gives
    // 0.
    if (n > INT_MAX) return 0;
  }
  return static_cast<int>(n);
}

Result<trackTags> readTrackTags(int fd) {
  auto opened = openTagFile(fd);
  if (!opened) return std::unexpected(opened.error());
  try {
    trackTags tags;
    if (TagLib::Tag* tag = primaryTag(*opened)) {
      tags.Title = text(tag->title());
      tags.Artist = text(tag->artist());
      tags.Album = text(tag->album());
      tags.Year = number(tag->year());
      tags.TrackNumber = number(tag->track());
    }
    auto properties = opened->file->properties();
    // The general tag interface has no disc field. Only the first value counts, and an empty list
    // has no front to read.
    if (auto disc = properties.find("DISCNUMBER");
        disc != properties.end() && !disc->second.isEmpty()) {
      tags.DiscNumber = leadingNumber(disc->second.front().to8Bit(true));
    }
    // A picture with empty data still counts as present.
    tags.HasPicture = firstPicture(*opened).has_value();
    return tags;
  } catch (const std::exception& e) {
    return fail(std::string("tag reader failed: ") + e.what());
  }
}

}  // namespace quillmere
