// Finds the first complete JSON value at the start of a text, as a stream decoder would:
// leading white space is skipped and whatever follows the value is ignored. Used for request
// bodies read up to a size limit. Pure and safe on any input.
#pragma once

#include <optional>
#include <string_view>

namespace quillmere::json {

// The first value's text (without the leading white space); nullopt when the text holds no
// complete value (empty, cut short, or not JSON at its start). The value's inside is not
// validated here: parse the returned text.
std::optional<std::string_view> firstValue(std::string_view text);

}  // namespace quillmere::json
