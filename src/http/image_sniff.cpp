/*
 * Names an image type from its opening bytes alone: the patterns are tried in table order and the
 * first match wins. The rest of the image is not checked, so a match does not mean it can be
 * decoded. The returned names are literals and outlive the input.
 */
#include "http/image_sniff.hpp"

#include <algorithm>

namespace quillmere::http {
namespace {

// bytes and mask must be equally long. Where the mask is zero the pattern byte must be zero too,
// and then any input byte matches, as at positions 4 to 7 of the RIFF entry.
struct Pattern {
  std::string_view bytes;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// In the standard's order; a byte matches when (input & mask) == pattern.
constexpr Pattern kImagePatterns[] = {
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
};

bool matches(std::string_view input, const Pattern& p) {
  // Input shorter than the pattern cannot match: "GIF8" is no GIF.
  if (input.size() < p.bytes.size()) return false;
  for (std::size_t i = 0; i < p.bytes.size(); ++i)
    if ((static_cast<unsigned char>(input[i]) & static_cast<unsigned char>(p.mask[i])) !=
        static_cast<unsigned char>(p.bytes[i]))
      return false;
  return true;
}

}  // namespace

std::string_view sniffImageType(std::string_view bytes) {
  bytes = bytes.substr(0, std::min<std::size_t>(bytes.size(), 512));
  for (const auto& p : kImagePatterns)
    if (matches(bytes, p)) return p.type;
  return {};
}

}  // namespace quillmere::http
