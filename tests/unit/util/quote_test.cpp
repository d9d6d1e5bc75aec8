/*
 * Checks the quoting of text for logs, which escapes quotes, backslashes and control bytes but
 * keeps valid non-ASCII characters.
 */
#include "util/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere {
namespace {

using namespace std::string_literals;

TEST(Quote, EscapesWhatMustNotReachALogRaw) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Control bytes with no short escape and bytes of invalid UTF-8 are written as \x and two hex
  // digits, so the original byte can still be read from the log.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {"\0\x1b\x7f"s, R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\""},
      // Invalid UTF-8: stray continuation, truncated sequence, overlong, surrogate.
      {"\x80", R"("\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteText(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace quillmere
