/*
 * Checks log lines: the formatter is compared against fixed clocks, while the function that writes
 * to standard error is checked by shape, as its time varies.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quillmere {
namespace {

TEST(Log, FormatsDateTimeAndOneTrailingNewline) {
  struct Case {
    LocalClock clock;
    std::string message;
    std::string line;
  };
  // Fields are padded with zeros, so year 999 becomes 0999. A message that already ends in a
  // newline gets no second one, and inner newlines stay.
  const Case cases[] = {
      {{2026, 12, 5, 9, 8, 7}, "started", "2026/12/05 09:08:07 started\n"},
      {{2026, 1, 31, 23, 59, 59}, "done\n", "2026/01/31 23:59:59 done\n"},
      {{999, 1, 1, 0, 0, 0}, "", "0999/01/01 00:00:00 \n"},
      {{2026, 1, 1, 0, 0, 0}, "two\nlines", "2026/01/01 00:00:00 two\nlines\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogLine(c.clock, c.message), c.line);
  }
}

TEST(Log, WritesTheLineToStandardError) {
  // Capture has to begin before the write, and reading the text back ends it.
  testing::internal::CaptureStderr();
  logLine("hello from the test");
  const std::string written = testing::internal::GetCapturedStderr();
  // Every digit folded to '9' so the shape can be compared whatever the clock says.
  std::string shape = written;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::ranges::replace_if(shape, isDigit, '9');
  EXPECT_EQ(shape, "9999/99/99 99:99:99 hello from the test\n") << written;
}

}  // namespace
}  // namespace quillmere
