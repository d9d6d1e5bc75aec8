// Trimming of white space at both ends of UTF-8 text: the ASCII spaces and controls \t \n \v
// \f \r, and the Unicode white space characters (U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are kept.
#pragma once

#include <string_view>

namespace quillmere {

std::string_view trimSpace(std::string_view text);

}  // namespace quillmere
