// The multipart/byteranges body of a reply to several byte ranges (RFC 9110, 14.6), laid out
// as file pieces: each part's delimiter and headers as text, then its bytes of the file; a
// last piece closes the body. Pure: the boundary is the caller's.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "http/byte_ranges.hpp"
#include "http/response.hpp"

namespace quillmere::http {

// The reply's Content-Type for `boundary`.
std::string multipartContentType(std::string_view boundary);

// Parts in the order of `ranges`, each with "Content-Range: bytes a-b/size" and
// "Content-Type: contentType".
std::vector<FilePiece> multipartPieces(std::span<const ByteRange> ranges,
                                       std::string_view contentType, std::int64_t size,
                                       std::string_view boundary);

}  // namespace quillmere::http
