/*
 * Builds the text around each range of a file and pairs it with the range's offset and length,
 * closing with a piece that is text alone.
 */
#include "http/multipart_ranges.hpp"

#include <fmt/format.h>

namespace quillmere::http {

std::string multipartContentType(std::string_view boundary) {
  return fmt::format("multipart/byteranges; boundary={}", boundary);
}

std::vector<FilePiece> multipartPieces(std::span<const ByteRange> ranges,
                                       std::string_view contentType, std::int64_t size,
                                       std::string_view boundary) {
  std::vector<FilePiece> pieces;
  pieces.reserve(ranges.size() + 1);
  for (const auto& r : ranges) {
    // Content-Range names the last byte, not the one after it: start 0 and length 500 of 1000 give
    // "bytes 0-499/1000". Only the first delimiter lacks a leading line ending.
    pieces.push_back(
        {fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                     pieces.empty() ? "" : "\r\n", boundary, r.start, r.start + r.length - 1, size,
                     contentType),
         r.start, r.length});
  }
  pieces.push_back({fmt::format("\r\n--{}--\r\n", boundary), 0, 0});
  return pieces;
}

}  // namespace quillmere::http
