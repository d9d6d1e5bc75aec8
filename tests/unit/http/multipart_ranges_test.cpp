/*
 * Checks the text and file stretches that make up a multipart/byteranges reply, and that FileBody
 * counts both in its size.
 */
#include "http/multipart_ranges.hpp"

#include <gtest/gtest.h>

namespace quillmere::http {
namespace {

TEST(MultipartPieces, LaysOutPartsAndClosingDelimiter) {
  // Starts and lengths turn into inclusive ends in the part headers: {5, 3} becomes bytes 5-7, as
  // 5 + 3 - 1 = 7.
  const ByteRange ranges[] = {{0, 2}, {5, 3}};
  auto pieces = multipartPieces(ranges, "audio/mpeg", 10, "B0UND");
  const std::vector<FilePiece> expected = {
      {"--B0UND\r\nContent-Range: bytes 0-1/10\r\nContent-Type: audio/mpeg\r\n\r\n", 0, 2},
      {"\r\n--B0UND\r\nContent-Range: bytes 5-7/10\r\nContent-Type: audio/mpeg\r\n\r\n", 5, 3},
      {"\r\n--B0UND--\r\n", 0, 0},
  };
  EXPECT_EQ(pieces, expected);
  EXPECT_EQ(multipartContentType("B0UND"), "multipart/byteranges; boundary=B0UND");
}

TEST(MultipartPieces, SizeCountsTextAndFileBytes) {
  const ByteRange ranges[] = {{3, 4}, {0, 1}};
  FileBody body{UniqueFd(), multipartPieces(ranges, "audio/ogg", 7, "x")};
  std::int64_t text = 0;
  for (const auto& p : body.pieces) text += static_cast<std::int64_t>(p.text.size());
  // The ranges add 4 + 1 = 5 file bytes; the closing piece is text with a length of 0.
  EXPECT_EQ(body.size(), text + 5);
}

}  // namespace
}  // namespace quillmere::http
