// Time::now and the RFC 3339 text form of Time (see time.hpp). Calendar arithmetic is the
// proleptic Gregorian calendar over day counts, so it works for any year, not just those the
// C library's time functions cover.
#include "util/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>

#include "util/quote.hpp"

namespace quillmere {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int32_t kNanosPerSecond = 1'000'000'000;

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Rounds down where plain division rounds toward zero: floorDiv(-1, 86400) is -1, so the second
// before the epoch belongs to the day before.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// For a positive b the result is in 0..b-1: floorMod(-1, 86400) is 86399, the last second of that
// earlier day.
constexpr std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  return a - floorDiv(a, b) * b;
}

// Days since 1970-01-01 of a proleptic Gregorian date. Eras are 400-year cycles starting on
// 1 March, which puts the leap day at the end of each computational year.
constexpr std::int64_t daysFromCivil(CivilDate date) {
  // January and February count as the end of the previous computational year.
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yearOfEra = y - era * 400;                                          // 0..399
  const std::int64_t monthFromMarch = date.month > 2 ? date.month - 3 : date.month + 9;  // 0..11
  // The fraction gives the days before each month counted from March: 0, 31, 61, 92 and so on.
  const std::int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + date.day - 1;          // 0..365
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and the epoch. For 1970-01-01,
  // era 4 gives 584388 and dayOfEra is 135080, which add up to 719468, so the result is 0.
  return era * 146097 + dayOfEra - 719468;
}

// The inverse of daysFromCivil: shifts the count to the March-based eras, then peels off era,
// year, month and day.
constexpr CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const std::int64_t dayOfEra = days - era * 146097;  // 0..146096
  // Leap days are taken out before dividing by 365. Day 1460 is the 29 February that ends the
  // fourth year: (1460 - 1) / 365 gives 3, where 1460 / 365 would give 4.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0..399
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Day 305 gives 9, December, and day 306 gives 10, January.
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;  // 0..11
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(daysFromCivil({1970, 1, 1}) == 0);
static_assert(daysFromCivil({1, 1, 1}) * kSecondsPerDay == Time::kZeroUnixSeconds);
static_assert(civilFromDays(-719162).year == 1);

constexpr bool isLeapYear(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month must be 1..12, since it indexes the table; parseRfc3339 checks it before the day.
constexpr int daysInMonth(int month, std::int64_t year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Value of a fixed-width run of decimal digits, or -1 when any character is not a digit.
int readDigits(std::string_view text) {
  // There is no overflow check: callers pass at most nine digits, which fit an int.
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

Time Time::now() {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::int64_t ns = sinceEpoch.count();
  // Rounding down keeps nanos in 0..999,999,999 even before 1970: -1 ns becomes second -1 with
  // 999,999,999 nanos.
  return Time{floorDiv(ns, kNanosPerSecond),
              static_cast<std::int32_t>(floorMod(ns, kNanosPerSecond)), 0};
}

std::string formatRfc3339(const Time& t) {
  // Split into whole days and the second of the day first, so that applying the offset can
  // never overflow, whatever the stored seconds.
  const std::int64_t seconds = t.unixSeconds + floorDiv(t.nanos, kNanosPerSecond);
  const auto nanos = static_cast<std::int32_t>(floorMod(t.nanos, kNanosPerSecond));
  // May fall outside one day, and the next lines carry it over: 23:00 at +02:00 is 90000, so the
  // date moves on a day and 3600 is left, 01:00.
  const std::int64_t localSecondOfDay = floorMod(seconds, kSecondsPerDay) + t.offsetSeconds;
  const std::int64_t days =
      floorDiv(seconds, kSecondsPerDay) + floorDiv(localSecondOfDay, kSecondsPerDay);
  const std::int64_t secondOfDay = floorMod(localSecondOfDay, kSecondsPerDay);
  const CivilDate date = civilFromDays(days);

  std::string out;
  // Enough for a four-digit year: 19 characters of date and time, 10 of fraction, 6 of offset.
  out.reserve(35);
  if (date.year < 0) {
    // The sign is written apart so that the padding counts digits alone: year -5 becomes -0005.
    fmt::format_to(std::back_inserter(out), "-{:04}", -date.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day,
                 secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);

  if (nanos != 0) {
    char digits[9];
    std::int32_t rest = nanos;
    // Filled from the right to keep leading zeros: 50,000,000 becomes 050000000, then .05 once
    // trimmed. As nanos is not 0, the trimming stops at a nonzero digit.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    std::size_t len = 9;
    while (digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, len);
  }

  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // Whole minutes only: any seconds in the offset are not representable in this form.
    std::int64_t minutes = t.offsetSeconds / 60;
    out += minutes < 0 ? '-' : '+';
    // Dropped only after the sign is written: -19800 seconds is -330 minutes, printed as -05:30.
    if (minutes < 0) minutes = -minutes;
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}", minutes / 60, minutes % 60);
  }
  return out;
}

Result<Time> parseRfc3339(std::string_view text) {
  const auto error = [&](std::string_view what) {
    return fail(fmt::format("parsing time {}: {}", quoteText(text), what));
  };

  // "YYYY-MM-DDTHH:MM:SS" is fixed width.
  constexpr std::size_t kDateTimeLength = 19;
  // The length is tested first, so the fixed positions read here and below exist.
  if (text.size() < kDateTimeLength || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':') {
    return error("bad format");
  }
  const int year = readDigits(text.substr(0, 4));
  const int month = readDigits(text.substr(5, 2));
  const int day = readDigits(text.substr(8, 2));
  const int hour = readDigits(text.substr(11, 2));
  const int minute = readDigits(text.substr(14, 2));
  const int second = readDigits(text.substr(17, 2));
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return error("bad format");
  }
  if (month < 1 || month > 12) return error("month out of range");
  if (day < 1 || day > daysInMonth(month, year)) return error("day out of range");
  if (hour > 23) return error("hour out of range");
  if (minute > 59) return error("minute out of range");
  // A leap second written as 60 is refused too.
  if (second > 59) return error("second out of range");

  std::string_view rest = text.substr(kDateTimeLength);
  std::int32_t nanos = 0;
  if (!rest.empty() && rest.front() == '.') {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    const std::size_t fractionDigits = n - 1;
    // More than nine digits are refused, not rounded, which also keeps the value within an int.
    if (fractionDigits < 1 || fractionDigits > 9) return error("bad format");
    nanos = readDigits(rest.substr(1, fractionDigits));
    // Scales to nanoseconds: .25 reads as 25 and is multiplied by ten seven times, giving
    // 250,000,000.
    for (std::size_t i = fractionDigits; i < 9; ++i) nanos *= 10;
    rest.remove_prefix(n);
  }

  std::int32_t offset = 0;
  if (rest != "Z") {
    // The exact size also rejects anything trailing after the offset.
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
      return error("bad format");
    }
    const int offsetHours = readDigits(rest.substr(1, 2));
    const int offsetMinutes = readDigits(rest.substr(4, 2));
    if (offsetHours < 0 || offsetMinutes < 0) return error("bad format");
    if (offsetHours > 23 || offsetMinutes > 59) return error("time zone offset out of range");
    offset = (offsetHours * 60 + offsetMinutes) * 60;
    if (rest[0] == '-') offset = -offset;
  }

  const std::int64_t localSeconds =
      daysFromCivil({year, month, day}) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The text holds local clock time, so the offset comes off: 12:00 at +02:00 is stored as 10:00
  // UTC, with 7200 kept for formatRfc3339 to add back.
  return Time{localSeconds - offset, nanos, offset};
}

}  // namespace quillmere
