/*
 * Looks up audio formats in one constant table, first from a file name to its format and then from
 * that format to its content type. The views returned point at the table's literals, so they
 * outlive the name passed in.
 */
#include "library/audio_formats.hpp"

#include <array>
#include <cstddef>

#include "util/ascii_case.hpp"

namespace quillmere::libraryscan {
namespace {

struct audioFormatEntry {
  std::string_view format;       // the extension, lower case, without the dot
  std::string_view contentType;  // what "GET /audio/{ref}" serves it as
};

constexpr std::array<audioFormatEntry, 12> kAudioFormats = {{
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"flac", "audio/flac"},
    {"wav", "audio/wav"},
    {"aiff", "audio/aiff"},
    {"aif", "audio/aiff"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"wma", "audio/x-ms-wma"},
    {"aac", "audio/aac"},
    {"ape", "audio/x-ape"},
    {"alac", "audio/mp4"},
}};

// Must equal the length of the longest format in the table; a longer one added without raising it
// would never be found.
constexpr std::size_t kLongestFormat = 4;

}  // namespace

std::string_view audioFormat(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || extension.size() > kLongestFormat) return {};
  for (const audioFormatEntry& e : kAudioFormats) {
    if (equalsIgnoringAsciiCase(e.format, extension)) return e.format;
  }
  return {};
}

// The comparison is exact, so it expects the lower-case form that audioFormat returns; "MP3" gives
// nothing.
std::string_view audioContentType(std::string_view format) {
  for (const audioFormatEntry& e : kAudioFormats) {
    if (e.format == format) return e.contentType;
  }
  return {};
}

}  // namespace quillmere::libraryscan
