// The image type pattern matching of the WHATWG MIME Sniffing standard (section 6.1), over
// at most the first 512 bytes. Pure and thread-safe.
#pragma once

#include <string_view>

namespace quillmere::http {

// "image/x-icon", "image/bmp", "image/gif", "image/webp", "image/png" or "image/jpeg";
// empty when the bytes open like none of them.
std::string_view sniffImageType(std::string_view bytes);

}  // namespace quillmere::http
