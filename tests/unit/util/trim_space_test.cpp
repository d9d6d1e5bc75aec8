#include "util/trim_space.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(TrimSpace, AsciiAndUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n\v\f", ""},
      {" a b ", "a b"},
      {"\xC2\xA0Song\xE3\x80\x80", "Song"},  // no-break and ideographic space
      {"\xE2\x80\x8A"
       "x"
       "\xE2\x80\xA8",
       "x"},  // hair space, line separator
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                                       // zero-width space is no white space
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong forms are kept as bytes
      {"x \xA0", "x \xA0"},                        // a stray continuation byte stays
      {"\xC2", "\xC2"},                            // a cut sequence stays
      {"é ", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quillmere
