/*
 * Checks a function that cuts the first complete JSON value off the front of a text, ignoring
 * leading blanks and whatever follows, and yields nothing when no value completes.
 */
#include "util/json_prefix.hpp"

#include <gtest/gtest.h>

namespace quillmere::json {
namespace {

TEST(FirstValue, Table) {
  // Braces and escaped quotes inside a string do not count towards nesting, so {"a":"}\"{"} ends
  // at its final brace.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {R"({"enabled":true})", R"({"enabled":true})"},
      {"  \n{\"a\":1} trailing garbage", R"({"a":1})"},
      {R"({"a":"}\"{"} {)", R"({"a":"}\"{"})"},
      {R"([1,[2,{}]]x)", R"([1,[2,{}]])"},
      {R"("text" 1)", R"("text")"},
      {"true false", "true"},
      {"null", "null"},
      {"12,", "12"},
      {R"({"enabled":tr)", std::nullopt},
      {R"({"a":"unterminated)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"}", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(firstValue(text), want) << text;
}

}  // namespace
}  // namespace quillmere::json
