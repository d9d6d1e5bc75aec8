// Quoting of user-supplied text inside error messages: the text in double quotes with
// backslash escapes, so that control characters and broken UTF-8 never reach a log or a
// terminal raw.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// `"` and `\` are escaped, \a \b \f \n \r \t \v use their short forms, other control bytes
// and bytes that are not part of a valid UTF-8 sequence become \xNN; everything else passes.
std::string quoteText(std::string_view text);

}  // namespace quillmere
