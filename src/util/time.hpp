// Wall-clock instants that reach back to the zero time (midnight UTC, 1 January of year 1),
// with nanosecond precision, and their RFC 3339 text form.
//
// Formatting: "2026-12-15T11:58:39.5Z": fractional seconds up to nine digits with trailing
// zeros dropped (none at all when zero), "Z" for UTC, otherwise "+hh:mm"/"-hh:mm".
// Parsing accepts what formatting writes plus any offset and 1..9 fractional digits, and keeps
// the offset so that a parsed time formats back to the same text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quillmere {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z (negative before); the zero time by default.
  std::int64_t unixSeconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;          // 0..999,999,999
  std::int32_t offsetSeconds = 0;  // zone offset kept for formatting; 0 formats as "Z"

  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  static Time now();  // current UTC time

  // Instants compare by their moment in time, whatever their offsets.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unixSeconds <=> b.unixSeconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

std::string formatRfc3339(const Time& t);
Result<Time> parseRfc3339(std::string_view text);

}  // namespace quillmere
