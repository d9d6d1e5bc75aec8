// Media types with parameters, as in Content-Type and Content-Disposition headers:
// `type[/subtype] *(; name=value)`, values as tokens or quoted strings, and the extended
// notation of RFC 2231 (`name*=charset'lang'%XX…` and `name*0`, `name*1*` continuations;
// only the us-ascii and utf-8 charsets are decoded). Pure functions, no shared state.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quillmere::http {

struct MediaType {
  std::string type;                                        // lower case
  std::map<std::string, std::string, std::less<>> params;  // names in lower case
  std::string_view param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
  }
};

// Fails on an empty or malformed type, a malformed parameter, or one name given twice with
// different values. An extended parameter that cannot be decoded is left out; when it can,
// it takes the place of the plain parameter of the same name.
Result<MediaType> parseMediaType(std::string_view text);

}  // namespace quillmere::http
