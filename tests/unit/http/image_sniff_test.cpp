/*
 * Checks sniffImageType against the leading bytes of image formats, near misses and cut-off
 * signatures; an empty type means that no image was recognised.
 */
#include "http/image_sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::http {
namespace {

using namespace std::string_literals;

TEST(SniffImageType, Table) {
  // The s suffix takes the length from the literal, so the zero bytes in the icon and bitmap rows
  // survive; as a plain C string the icon row would be empty.
  const struct {
    std::string bytes;
    std::string_view type;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0rest"s, "image/jpeg"},
      {"\xFF\xD8\xFF"s, "image/jpeg"},
      {"\xFF\xD8"s, ""},
      {"\x89PNG\r\n\x1A\n...."s, "image/png"},
      {"\x89PNG\r\n\x1A"s, ""},
      {"GIF89a..."s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"GIF88a"s, ""},
      {"RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x20\x30\x40WAVEfmt "s, ""},
      {"BM\x36\x00\x00\x00"s, "image/bmp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {" \xFF\xD8\xFF"s, ""},
      {"<html>"s, ""},
      {""s, ""},
      // Only the first 512 bytes are looked at, and a pattern must fit within them.
      {std::string(512, 'a') + "\xFF\xD8\xFF"s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 16));
    EXPECT_EQ(sniffImageType(c.bytes), c.type);
  }
}

}  // namespace
}  // namespace quillmere::http
