/*
 * Binds JSON text to a small record through a cursor and checks both the values and the error
 * texts that come out. The shared helper opens a cursor, reads one record by field index, then
 * asks the cursor to finish, and a failure at any of the three steps reaches the test as the error
 * of the Result. The tests cover lenient input, exact messages for wrong types, and malformed
 * text, which has to fail even inside values that no field wants.
 */
#include "util/json_cursor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {
namespace {

using namespace std::string_literals;

// The defaults for name, count and tags are neither empty nor zero, so a test can tell a field
// left alone from one that was overwritten.
struct Record {
  std::string name = "old";
  std::int64_t count = 7;
  bool flag = false;
  std::vector<std::string> tags = {"keep"};
};

// The position here is the index readRecord hands to the callback in load, so a reordering must be
// matched in its switch.
constexpr std::array<std::string_view, 4> kFields = {"name", "count", "flag", "tags"};

Result<Record> load(std::string_view text) {
  auto cursor = json::Cursor::over(text);
  if (!cursor) return std::unexpected(cursor.error());
  json::Cursor& c = *cursor;
  Record r;
  auto s = json::readRecord(c, kFields, [&](std::size_t i) -> Status {
    switch (i) {
      case 0:
        return c.read(r.name);
      case 1:
        return c.read(r.count);
      case 2:
        return c.read(r.flag);
      default:
        return c.read(r.tags);
    }
  });
  if (!s) return std::unexpected(s.error());
  // A complete record may still be followed by more text, as in "{} {}", so the result is returned
  // only once finish succeeds.
  if (auto f = c.finish(); !f) return std::unexpected(f.error());
  return r;
}

TEST(JsonCursor, BindsFieldsLeniently) {
  auto r = load(R"( {"NAME":"a\u00e9\ud83c\udfb5\n\"\/","count":-9223372036854775808,"Flag":true,
                     "tags":["x",null],"other":{"deep":[1,2.5e-3,{"k":[true,false,null]}]}} )");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "a\xc3\xa9\xf0\x9f\x8e\xb5\n\"/");
  EXPECT_EQ(r->count, INT64_MIN);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", ""}));

  auto kept = load(R"({"name":null,"count":null,"flag":null,"tags":null})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "old");
  EXPECT_EQ(kept->count, 7);
  EXPECT_EQ(kept->tags, std::vector<std::string>{"keep"});

  EXPECT_TRUE(load("null")) << "a null record leaves everything as it is";
}

TEST(JsonCursor, RepeatedKeysAreReadInOrder) {
  // A later match overwrites an earlier one, even when the earlier key was exact: "NAME" replaces
  // "exact" with "folded".
  auto r = load(R"({"name":"exact","NAME":"folded","count":1,"count":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "folded");
  EXPECT_EQ(r->count, 2);
}

TEST(JsonCursor, ExactKeyWinsOverCaseFolding) {
  constexpr std::array<std::string_view, 2> names = {"id", "ID"};
  EXPECT_EQ(json::fieldIndex(names, "ID"), 1u);
  EXPECT_EQ(json::fieldIndex(names, "id"), 0u);
  EXPECT_EQ(json::fieldIndex(names, "Id"), 0u) << "no exact match: the first folded one";
  // The size of the name list, 2 here, stands for no match.
  EXPECT_EQ(json::fieldIndex(names, "idx"), 2u);
}

TEST(JsonCursor, WrongTypesNameKeyAndTypes) {
  // A number just above INT64_MAX is quoted as out of range, while one just below INT64_MIN gets
  // the wrong-type text.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"count":"3"})", R"(cannot read "count": expected integer, got string)"},
      {R"({"count":1.5})", R"(cannot read "count": expected integer, got number)"},
      {R"({"count":1e3})", R"(cannot read "count": expected integer, got number)"},
      {R"({"count":9223372036854775808})",
       R"(cannot read "count": number 9223372036854775808 out of range)"},
      {R"({"count":-9223372036854775809})", R"(cannot read "count": expected integer, got number)"},
      {R"({"flag":"yes"})", R"(cannot read "flag": expected boolean, got string)"},
      {R"({"name":[]})", R"(cannot read "name": expected string, got array)"},
      {R"({"tags":["a",1]})", R"(cannot read "tags": element 1: expected string, got number)"},
      {R"([])", "expected object, got array"},
  };
  for (const auto& c : cases) {
    auto r = load(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(JsonCursor, RejectsEveryGrammarError) {
  // Skipped values are checked as strictly as the ones read.
  for (std::string text : {""s,
                           "{"s,
                           R"({"name":"a")"s,
                           R"({"name" "a"})"s,
                           R"({"name":"a",})"s,
                           R"({"x":[1,]})"s,
                           R"({"x":01})"s,
                           R"({"x":1.})"s,
                           R"({"x":-})"s,
                           R"({"x":.5})"s,
                           R"({"x":1e})"s,
                           R"({"x":tru})"s,
                           R"({"x":nul})"s,
                           R"({"x":"\q"})"s,
                           R"({"x":"\u12G4"})"s,
                           R"({"x":"\ud800"})"s,
                           R"({"x":"\udc00"})"s,
                           R"({"x":"\ud800\u0041"})"s,
                           "{\"x\":\"a\tb\"}"s,
                           "{\"x\":\"\xff\"}"s,
                           R"({} {})"s,
                           R"({}x)"s,
                           R"({x:1})"s,
                           R"({"x":'a'})"s,
                           std::string(1100, '[') + std::string(1100, ']')}) {
    // Wrapped as an unread value, the text has to be rejected by its grammar or depth. The 1100
    // balanced brackets need this form, since on its own an array already fails as not being an
    // object.
    EXPECT_FALSE(load("{\"other\":" + text + "}")) << text;
    EXPECT_FALSE(load(text)) << text;
  }
}

}  // namespace
}  // namespace quillmere
