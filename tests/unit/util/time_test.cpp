/*
 * Checks the RFC 3339 conversions against fixed tables and against a calendar worked out in the
 * test itself. Formatting is tested alone first; parsing is then tested with its result formatted
 * again, so an error in either direction breaks the round trip. A Time is built here as
 * {unixSeconds, nanos, offsetSeconds}: seconds and nanos fix the instant, while the offset only
 * shifts the clock reading that is printed. The tests share no state and can run in any order.
 */
#include "util/time.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quillmere {
namespace {

TEST(Time, FormatsInstants) {
  struct Case {
    Time time;
    std::string text;
  };
  // A default Time is the start of year 1, not the Unix epoch, so the first two rows differ. The
  // printed clock is unixSeconds plus the offset: 1797335919 is 11:58:39 in UTC, and 3600 more
  // prints 12:58:39+01:00. The fraction loses its trailing zeros, so 500'000'000 nanos print as .5
  // while 1 needs all nine digits.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {Time{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {Time{1797335919, 500'000'000, 0}, "2026-12-15T11:58:39.5Z"},
      {Time{1797335919, 1, 0}, "2026-12-15T11:58:39.000000001Z"},
      {Time{1797335919, 123'456'780, 0}, "2026-12-15T11:58:39.12345678Z"},
      {Time{1797335919, 0, 3600}, "2026-12-15T12:58:39+01:00"},
      {Time{1797335919, 0, -(9 * 3600 + 30 * 60)}, "2026-12-15T02:28:39-09:30"},
      // The offset moves the date across a day and a year boundary.
      {Time{1767225599, 0, 60}, "2026-01-01T00:00:59+00:01"},
      {Time{1767225600, 0, -60}, "2025-12-31T23:59:00-00:01"},
      {Time{951782400, 0, 0}, "2000-02-29T00:00:00Z"},
      {Time{253402300799, 999'999'999, 0}, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRfc3339(c.time), c.text) << c.time.unixSeconds;
  }
}

TEST(Time, ParsesToTheInstantAndFormatsBackTheSameText) {
  struct Case {
    std::string text;
    std::int64_t unixSeconds;
    std::int32_t nanos;
    std::int32_t offset;
  };
  // unixSeconds is the written clock time minus the offset. 2000-02-29T23:59:59 read as UTC is
  // 951868799; taking off 86340 for +23:59 leaves 951782459, which is 00:00:59 UTC on that day.
  // Year 0 is accepted as well, so a parsed instant can lie before kZeroUnixSeconds: 0000-03-01 is
  // 306 days earlier.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2026-12-15T11:58:39.5Z", 1797335919, 500'000'000, 0},
      {"2026-12-15T11:58:39.000000001Z", 1797335919, 1, 0},
      {"2026-12-15T12:58:39+01:00", 1797335919, 0, 3600},
      {"2026-12-15T02:28:39.25-09:30", 1797335919, 250'000'000, -34200},
      {"2000-02-29T23:59:59+23:59", 951868799 - 86340, 0, 86340},
      {"0000-03-01T00:00:00Z", -62162035200, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseRfc3339(c.text);
    // A failed parse ends the whole test here, because t is dereferenced below.
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->unixSeconds, c.unixSeconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offsetSeconds, c.offset);
    // Holds only for texts already in the formatter's own form: no trailing zeros in the fraction,
    // and Z for a zero offset.
    EXPECT_EQ(formatRfc3339(*t), c.text);
  }
}

TEST(Time, ParseAcceptsAnyFractionLengthAndZeroOffsets) {
  struct Case {
    std::string text;
    std::string formatted;
  };
  // Several texts can name one instant, and formatting settles on one of them: .500 shrinks to .5,
  // a fraction of nine zeros goes together with its dot, and both +00:00 and -00:00 become Z.
  const Case cases[] = {
      {"2026-12-15T11:58:39.500Z", "2026-12-15T11:58:39.5Z"},
      {"2026-12-15T11:58:39.000000000Z", "2026-12-15T11:58:39Z"},
      {"2026-12-15T11:58:39.1+00:00", "2026-12-15T11:58:39.1Z"},
      {"2026-12-15T11:58:39-00:00", "2026-12-15T11:58:39Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message;
    EXPECT_EQ(formatRfc3339(*t), c.formatted);
  }
}

TEST(Time, ParseRejectsMalformedAndOutOfRangeText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Text of the wrong shape is a bad format, be it a lower-case t or z, a missing offset, a tenth
  // fraction digit or anything after the offset. Text of the right shape gets the name of the
  // field that is out of range. The day limit depends on month and year: 1900-02-29 fails because
  // 1900 is no leap year. Second 60 is refused, so a leap second cannot be written. The message
  // quotes the input with escapes, as the last row shows.
  const Case cases[] = {
      {"", R"(parsing time "": bad format)"},
      {"2026-12-15", R"(parsing time "2026-12-15": bad format)"},
      {"2026-12-15T11:58:39", R"(parsing time "2026-12-15T11:58:39": bad format)"},
      {"2026-12-15 11:58:39Z", R"(parsing time "2026-12-15 11:58:39Z": bad format)"},
      {"2026-12-15t11:58:39Z", R"(parsing time "2026-12-15t11:58:39Z": bad format)"},
      {"2026-12-15T11:58:39z", R"(parsing time "2026-12-15T11:58:39z": bad format)"},
      {"26-12-15T11:58:39Z", R"(parsing time "26-12-15T11:58:39Z": bad format)"},
      {"+2026-12-15T11:58:39Z", R"(parsing time "+2026-12-15T11:58:39Z": bad format)"},
      {"2026-1a-15T11:58:39Z", R"(parsing time "2026-1a-15T11:58:39Z": bad format)"},
      {"2026-12-15T11:58:39.Z", R"(parsing time "2026-12-15T11:58:39.Z": bad format)"},
      {"2026-12-15T11:58:39.1234567891Z",
       R"(parsing time "2026-12-15T11:58:39.1234567891Z": bad format)"},
      {"2026-12-15T11:58:39+0100", R"(parsing time "2026-12-15T11:58:39+0100": bad format)"},
      {"2026-12-15T11:58:39+01:00x", R"(parsing time "2026-12-15T11:58:39+01:00x": bad format)"},
      {"2026-12-15T11:58:39Zx", R"(parsing time "2026-12-15T11:58:39Zx": bad format)"},
      {"2026-13-15T11:58:39Z", R"(parsing time "2026-13-15T11:58:39Z": month out of range)"},
      {"2026-00-15T11:58:39Z", R"(parsing time "2026-00-15T11:58:39Z": month out of range)"},
      {"2026-04-31T11:58:39Z", R"(parsing time "2026-04-31T11:58:39Z": day out of range)"},
      {"2026-12-00T11:58:39Z", R"(parsing time "2026-12-00T11:58:39Z": day out of range)"},
      {"2023-02-29T11:58:39Z", R"(parsing time "2023-02-29T11:58:39Z": day out of range)"},
      {"1900-02-29T11:58:39Z", R"(parsing time "1900-02-29T11:58:39Z": day out of range)"},
      {"2026-12-15T24:00:00Z", R"(parsing time "2026-12-15T24:00:00Z": hour out of range)"},
      {"2026-12-15T11:60:39Z", R"(parsing time "2026-12-15T11:60:39Z": minute out of range)"},
      {"2026-12-15T11:58:60Z", R"(parsing time "2026-12-15T11:58:60Z": second out of range)"},
      {"2026-12-15T11:58:39+24:00",
       R"(parsing time "2026-12-15T11:58:39+24:00": time zone offset out of range)"},
      {"2026-12-15T11:58:39+01:60",
       R"(parsing time "2026-12-15T11:58:39+01:60": time zone offset out of range)"},
      {"\n\"", R"(parsing time "\n\"": bad format)"},
  };
  for (const auto& c : cases) {
    auto t = parseRfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message, c.message);
  }
}

// Walks the calendar month by month with plain month lengths, an arithmetic independent of
// the day-count conversion, and checks both directions against it for every year.
TEST(Time, CalendarAgreesWithAMonthByMonthWalk) {
  const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::int64_t seconds = Time::kZeroUnixSeconds;
  for (int year = 1; year <= 9999; ++year) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    for (int month = 1; month <= 12; ++month) {
      const int days = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
      const std::string first = fmt::format("{:04}-{:02}-01T00:00:00Z", year, month);
      const std::string last = fmt::format("{:04}-{:02}-{:02}T23:59:59Z", year, month, days);
      // The last second still inside the month: January of year 1 starts at -62135596800 and ends
      // 31 * 86400 - 1 = 2678399 seconds later, at -62132918401.
      const std::int64_t lastSecond = seconds + days * 86400 - 1;
      // ASSERT ends the walk at the first month that disagrees; with 119988 months, an error that
      // carries forward would otherwise flood the output.
      ASSERT_EQ(formatRfc3339(Time{seconds, 0, 0}), first);
      ASSERT_EQ(formatRfc3339(Time{lastSecond, 0, 0}), last);
      auto parsed = parseRfc3339(last);
      ASSERT_TRUE(parsed.has_value()) << last;
      ASSERT_EQ(parsed->unixSeconds, lastSecond) << last;
      seconds += days * 86400;
    }
  }
}

TEST(Time, NowIsARecentUtcInstant) {
  const Time t = Time::now();
  EXPECT_GT(t.unixSeconds, 1'700'000'000);  // after November 2023
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1'000'000'000);
  EXPECT_EQ(t.offsetSeconds, 0);
}

TEST(Time, ComparesByInstantWhateverTheOffset) {
  auto utc = parseRfc3339("2026-12-15T11:58:39Z");
  auto paris = parseRfc3339("2026-12-15T12:58:39+01:00");
  auto later = parseRfc3339("2026-12-15T11:58:39.000000001Z");
  ASSERT_TRUE(utc && paris && later);
  // Equality leaves the offset out: both hold the same seconds, with offsets 0 and 3600. This is
  // why the parse table compares offsetSeconds on its own.
  EXPECT_EQ(*utc, *paris);
  EXPECT_LT(*paris, *later);
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_FALSE(utc->isZero());
}

}  // namespace
}  // namespace quillmere
