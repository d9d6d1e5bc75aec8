/*
 * Pins how a modification time decides a conditional request. formatHttpDate makes most of the
 * dates that evaluatePreconditions and rangeStillValid then have to read back, so a fault in the
 * date functions shows up in the later tests as well. The rows step one second to either side of
 * kModified, the smallest difference an HTTP date can show. No entity tag is passed in, so a tag
 * in a header can match nothing.
 */
#include "http/conditional.hpp"

#include <gtest/gtest.h>

#include "http/http_date.hpp"

namespace quillmere::http {
namespace {

constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// A two-digit year must land in the right century (94 is 1994), and the asctime form pads its day
// with a space. A date with text after it is refused whole rather than read in part.
TEST(HttpDate, ReadsTheThreeFormsAndWritesFixdate) {
  EXPECT_EQ(formatHttpDate(kModified), "Sun, 06 Nov 1994 08:49:37 GMT");
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kModified},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kModified},
      {"Sun Nov  6 08:49:37 1994", kModified},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHttpDate(c.text), c.seconds);
  }
}

// Rows with two conditions fix the precedence: a failed If-Match ends the matter, a star there
// makes If-Unmodified-Since irrelevant, and If-None-Match hides If-Modified-Since. An unreadable
// date counts as no condition, whereas an unreadable If-Match fails.
TEST(Preconditions, Table) {
  using enum Precondition;
  const std::string at = formatHttpDate(kModified);
  const std::string before = formatHttpDate(kModified - 1);
  const std::string after = formatHttpDate(kModified + 1);
  const struct {
    const char* name;
    Conditions c;
    Precondition expected;
  } cases[] = {
      {"none", {}, proceed},
      {"modified since the same second", {.ifModifiedSince = at}, notModified},
      {"modified since later", {.ifModifiedSince = after}, notModified},
      {"modified since earlier", {.ifModifiedSince = before}, proceed},
      {"modified since garbage", {.ifModifiedSince = "soon"}, proceed},
      {"none match star", {.ifNoneMatch = "*"}, notModified},
      {"none match tag", {.ifNoneMatch = "\"abc\""}, proceed},
      {"none match tag skips the date", {.ifNoneMatch = "\"abc\"", .ifModifiedSince = at}, proceed},
      {"none match star after tags", {.ifNoneMatch = "\"a\", W/\"b\", *"}, notModified},
      {"none match star after junk", {.ifNoneMatch = "junk, *"}, proceed},
      {"unmodified since earlier", {.ifUnmodifiedSince = before}, failed},
      {"unmodified since the same second", {.ifUnmodifiedSince = at}, proceed},
      {"unmodified since garbage", {.ifUnmodifiedSince = "x"}, proceed},
      {"match star", {.ifMatch = "*"}, proceed},
      {"match tag", {.ifMatch = "\"abc\""}, failed},
      {"match junk", {.ifMatch = "abc"}, failed},
      {"match star beats unmodified since", {.ifMatch = "*", .ifUnmodifiedSince = before}, proceed},
      {"failed match beats none match", {.ifMatch = "\"a\"", .ifNoneMatch = "*"}, failed},
      {"match star then none match star", {.ifMatch = "*", .ifNoneMatch = "*"}, notModified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluatePreconditions(c.c, kModified), c.expected);
  }
}

// An empty If-Range sets no condition, so the range stands. Dates are compared by value, not as
// text: the two-digit-year form keeps the range, while even a later date drops it.
TEST(IfRange, OnlyTheExactDateKeepsTheRange) {
  const struct {
    std::string ifRange;
    bool keeps;
  } cases[] = {
      {"", true},
      {formatHttpDate(kModified), true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {formatHttpDate(kModified - 1), false},
      {formatHttpDate(kModified + 1), false},
      {"\"etag\"", false},
      {"W/\"etag\"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifRange);
    EXPECT_EQ(rangeStillValid(c.ifRange, kModified), c.keeps);
  }
}

}  // namespace
}  // namespace quillmere::http
