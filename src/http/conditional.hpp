// The conditional request headers of RFC 9110 (section 13) for a resource whose only
// validator is its modification time, in whole seconds: there is no entity tag, so no tag
// listed in If-Match, If-None-Match or If-Range ever matches. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere::http {

enum class Precondition { proceed, notModified, failed };

// The first value of each header, empty when absent.
struct Conditions {
  std::string_view ifMatch{}, ifUnmodifiedSince{}, ifNoneMatch{}, ifModifiedSince{};
};

// In the order of RFC 9110, 13.2.2 (for GET and HEAD):
// 1. If-Match: "*" passes, a list of tags fails (412); else
//    If-Unmodified-Since: a valid date before the modification time fails (412);
// 2. If-None-Match: "*" gives 304; a list of tags passes and If-Modified-Since is not read;
//    else If-Modified-Since: a valid date not before the modification time gives 304.
// Dates that cannot be read are ignored.
Precondition evaluatePreconditions(const Conditions& c, std::int64_t modifiedSeconds);

// Whether a Range may be honoured under `ifRange` (empty when absent): only a date equal to
// the modification time keeps it; an entity tag or anything else sends the whole file.
bool rangeStillValid(std::string_view ifRange, std::int64_t modifiedSeconds);

}  // namespace quillmere::http
