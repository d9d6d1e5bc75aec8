// The "Range" request header of RFC 9110 (section 14) read against a file of known size:
// whole file, the byte ranges to send, or not satisfiable. Pure and bounded: it keeps at most
// kMaxRanges ranges whatever the header holds, so a hostile header costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmere::http {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;  // at least 1

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// More ranges than this in one request are a broken client or an attack (RFC 9110, 14.2):
// the header is ignored and the whole file is sent.
inline constexpr std::size_t kMaxRanges = 100;

enum class RangeOutcome {
  whole,          // no usable Range: 200 with the whole file
  partial,        // 206 with `ranges` (one: a plain part; several: multipart/byteranges)
  unsatisfiable,  // 416 with "Content-Range: bytes */size"
};

struct RangePlan {
  RangeOutcome outcome = RangeOutcome::whole;
  std::vector<ByteRange> ranges;  // only for `partial`, in the order asked
};

// Reads `header` (the Range value, empty when absent) for a file of `size` bytes:
// - a unit other than "bytes" (any case) is ignored: whole file;
// - a malformed range-spec ("5-2", "x-1", "1") makes the whole header unsatisfiable;
// - range-specs that start at or past the end, and the empty suffix "-0", are left out, and
//   when nothing else remains the header is unsatisfiable;
// - ranges whose lengths add up to more than the file, or more than kMaxRanges ranges, are
//   ignored: whole file;
// - ends past the file are cut at its last byte; numbers too big for 64 bits saturate.
RangePlan planRanges(std::string_view header, std::int64_t size);

}  // namespace quillmere::http
