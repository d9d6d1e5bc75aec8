/*
 * Feeds Range header texts and file sizes to planRanges and compares both the outcome and the
 * planned ranges with a table. The rows cover three results: ranges to serve, headers that are
 * ignored so that the file goes out whole, and headers that cannot be satisfied. Long lists come
 * from repeated(), so the limit on the number of ranges can be reached without writing them out.
 */
#include "http/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::http {
namespace {

// The comma goes before each copy but the first, so repeated("0-1", 3) gives "bytes=0-1,0-1,0-1"
// with no empty element at either end.
std::string repeated(const std::string& spec, int times) {
  std::string s = "bytes=";
  for (int i = 0; i < times; ++i) s += (i ? "," : "") + spec;
  return s;
}

TEST(PlanRanges, Table) {
  using enum RangeOutcome;
  // A ByteRange is a start and a length, not a first and last byte: "bytes=8-100" of 10 bytes is
  // cut at byte 9 and becomes {8, 2}. The bad spec in the last row must still be found after 1000
  // good ones, so the count limit may not end the parse early.
  const struct {
    std::string header;
    std::int64_t size;
    RangeOutcome outcome;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", 10, whole, {}},
      {"bytes=0-1", 10, partial, {{0, 2}}},
      {"bytes=0-0", 10, partial, {{0, 1}}},
      {"bytes=9-9", 10, partial, {{9, 1}}},
      {"bytes=5-", 10, partial, {{5, 5}}},
      {"bytes=-3", 10, partial, {{7, 3}}},
      {"bytes=-30", 10, partial, {{0, 10}}},
      {"bytes=8-100", 10, partial, {{8, 2}}},
      {"bytes=0-99999999999999999999999", 10, partial, {{0, 10}}},
      {"BYTES=0-1", 10, partial, {{0, 2}}},
      {"bytes= 0-1 ,\t2 - 3", 10, partial, {{0, 2}, {2, 2}}},
      {"bytes=0-0,,5-6,", 10, partial, {{0, 1}, {5, 2}}},
      {"bytes=4-5,0-1", 10, partial, {{4, 2}, {0, 2}}},
      {"bytes=0-1,20-30", 10, partial, {{0, 2}}},
      {"bytes=0-9", 10, partial, {{0, 10}}},
      // Ranges adding up to more than the file are ignored.
      {"bytes=0-5,3-9", 10, whole, {}},
      {repeated("0-1", 1000), 10, whole, {}},
      {repeated("0-1", 1000), 1'000'000, whole, {}},  // more than kMaxRanges
      {repeated("0-1", 100), 1'000'000, partial, std::vector<ByteRange>(100, {0, 2})},
      // Units other than bytes are not understood: the header is ignored.
      {"items=0-1", 10, whole, {}},
      {"bytes 0-1", 10, whole, {}},
      {"bytes=", 10, whole, {}},
      {"bytes=,", 10, whole, {}},
      // Nothing satisfiable.
      {"bytes=10-20", 10, unsatisfiable, {}},
      {"bytes=10-", 10, unsatisfiable, {}},
      {"bytes=-0", 10, unsatisfiable, {}},
      {"bytes=-0,10-", 10, unsatisfiable, {}},
      {"bytes=0-", 0, unsatisfiable, {}},
      {"bytes=-5", 0, unsatisfiable, {}},
      {repeated("20-30", 1000), 10, unsatisfiable, {}},
      // Malformed range-specs.
      {"bytes=5-2", 10, unsatisfiable, {}},
      {"bytes=0-1,5-2", 10, unsatisfiable, {}},
      {"bytes=-", 10, unsatisfiable, {}},
      {"bytes=1", 10, unsatisfiable, {}},
      {"bytes=a-b", 10, unsatisfiable, {}},
      {"bytes=--1", 10, unsatisfiable, {}},
      {"bytes=-1-2", 10, unsatisfiable, {}},
      {"bytes=+1-2", 10, unsatisfiable, {}},
      {"bytes=0x1-2", 10, unsatisfiable, {}},
      {repeated("0-1", 1000) + ",5-2", 1'000'000, unsatisfiable, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 60) + " size " + std::to_string(c.size));
    auto plan = planRanges(c.header, c.size);
    EXPECT_EQ(plan.outcome, c.outcome);
    // Outcomes without ranges are compared too: the list must then be empty.
    EXPECT_EQ(plan.ranges, c.ranges);
  }
}

}  // namespace
}  // namespace quillmere::http
