#include "library/audio_formats.hpp"

#include <array>
#include <cstddef>

namespace quillmere::libraryscan {
namespace {

constexpr std::array<std::string_view, 12> kAudioFormats = {
    "mp3", "m4a", "flac", "wav", "aiff", "aif", "ogg", "opus", "wma", "aac", "ape", "alac"};

constexpr std::size_t kLongestFormat = 4;

}  // namespace

std::string_view audioFormat(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || extension.size() > kLongestFormat) return {};
  // The formats are plain ASCII, so the name is lower-cased byte by byte in the ASCII range.
  std::array<char, kLongestFormat> lower{};
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lower.data(), extension.size());
  for (std::string_view format : kAudioFormats) {
    if (format == key) return format;
  }
  return {};
}

}  // namespace quillmere::libraryscan
