// Well-formed UTF-8: what the JSON writer sends unchanged and what a name must be to be
// reported as it is stored. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmere {

// Length of the well-formed UTF-8 sequence starting at text[i] (a byte >= 0x80), or 0 when the
// byte does not start one: stray continuation bytes, overlong forms, UTF-16 surrogates, code
// points above U+10FFFF and sequences cut short all count as invalid.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// Whether every byte of `text` belongs to a well-formed UTF-8 sequence.
bool validUtf8(std::string_view text);

}  // namespace quillmere
