// HTTP dates (RFC 9110, 5.6.7): written as IMF-fixdate, read in all three forms a recipient
// must accept. Whole seconds since 1970, UTC. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::http {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string formatHttpDate(std::int64_t unixSeconds);

// IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime
// ("Sun Nov  6 08:49:37 1994"); nothing for anything else.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace quillmere::http
