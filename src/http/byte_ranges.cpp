/*
 * Turns a Range header into a plan in one pass over its comma-separated specs. Each spec is
 * trimmed, read with number and resolved against the file size. A malformed spec ends the pass at
 * once; otherwise the outcome is chosen after the last comma, from the count, the total length and
 * whether a spec selected no bytes.
 */
#include "http/byte_ranges.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "util/ascii_case.hpp"

namespace quillmere::http {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, at least one; values past 64 bits saturate (they still name "beyond the end").
std::optional<std::int64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined; once v is kMax, further
    // digits leave it there.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

}  // namespace

RangePlan planRanges(std::string_view header, std::int64_t size) {
  RangePlan plan;
  auto eq = header.find('=');
  if (header.empty() || eq == std::string_view::npos ||
      !equalsIgnoringAsciiCase(header.substr(0, eq), "bytes"))
    return plan;

  std::string_view rest = header.substr(eq + 1);
  bool unsatisfiable = false;
  std::size_t count = 0;
  std::int64_t total = 0;
  while (true) {
    auto comma = rest.find(',');
    std::string_view spec = trimOws(rest.substr(0, comma));
    if (!spec.empty()) {
      auto dash = spec.find('-');
      if (dash == std::string_view::npos) return {RangeOutcome::unsatisfiable, {}};
      std::string_view first = trimOws(spec.substr(0, dash));
      std::string_view last = trimOws(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        auto suffix = number(last);
        if (!suffix) return {RangeOutcome::unsatisfiable, {}};
        // With size 1000, "-200" starts at 800, and "-5000" is cut to the whole file.
        r.start = size - std::min(*suffix, size);
        r.length = size - r.start;
      } else {
        auto from = number(first);
        std::optional<std::int64_t> to =
            last.empty() ? std::optional<std::int64_t>(kMax) : number(last);
        if (!from || !to || *to < *from) return {RangeOutcome::unsatisfiable, {}};
        if (*from < size) {
          r.start = *from;
          // Both ends are inclusive, hence the + 1: "990-2000" of 1000 bytes gives 999 - 990 + 1 =
          // 10.
          r.length = std::min(*to, size - 1) - *from + 1;
        }
      }
      if (r.length == 0) {
        unsatisfiable = true;
      } else {
        ++count;
        total = total > kMax - r.length ? kMax : total + r.length;
        // Counting goes on past the cap so that the check after the loop sees the excess.
        if (count <= kMaxRanges) plan.ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (count == 0) {
    plan.ranges.clear();
    plan.outcome = unsatisfiable ? RangeOutcome::unsatisfiable : RangeOutcome::whole;
    return plan;
  }
  // The outcome is still whole here: "0-599,500-999" of 1000 bytes adds up to 1100 and ends this
  // way.
  if (count > kMaxRanges || total > size) {
    plan.ranges.clear();
    return plan;
  }
  plan.outcome = RangeOutcome::partial;
  return plan;
}

}  // namespace quillmere::http
