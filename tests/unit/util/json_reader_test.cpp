/*
 * Checks JSON binding on top of a simdjson document. Text is parsed into an element owned by the
 * parser, asObject turns it into an optional object where null means nothing to read, and Fields
 * then looks up one key per chained call and carries the first error to status(). The two reader
 * functions show how a nested record plugs into that chain, and the load helper runs the whole
 * path from text to Config. The tests pin the values read, the defaults left untouched and the
 * exact messages.
 */
#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {
namespace {

using namespace std::string_literals;

struct Task {
  std::int64_t total = 0;
  std::int64_t done = 0;
};

// deviceId, folders and port start with recognisable values, so a test can see whether a field was
// left alone.
struct Config {
  std::string deviceId = "old";
  std::vector<std::string> folders = {"/keep"};
  bool notifications = false;
  std::int64_t port = 7;
  Task task;
};

// Has the (element, target) shape that field takes as its third argument, which is how readConfig
// nests it. An error returned here gets the outer key in front: cannot read "task": cannot read
// "total": expected integer, got string.
Status readTask(json::Element e, Task& t) {
  auto obj = json::asObject(e);
  if (!obj) return std::unexpected(obj.error());
  // The check above is for a wrong type, this one for null, which counts as success and leaves t
  // as it was.
  if (!*obj) return {};
  return json::Fields(**obj).field("total", t.total).field("done", t.done).status();
}

Status readConfig(json::Element e, Config& c) {
  auto obj = json::asObject(e);
  if (!obj) return std::unexpected(obj.error());
  if (!*obj) return {};
  // The chain order decides which of several bad fields is reported, as the first error is kept
  // and later fields are skipped.
  return json::Fields(**obj)
      .field("deviceId", c.deviceId)
      .field("folders", c.folders)
      .field("notifications", c.notifications)
      .field("port", c.port)
      .field("task", c.task, readTask)
      .status();
}

// Parses `text` into a Config that starts from the defaults above.
Result<Config> load(std::string_view text) {
  // The parsed elements live in the parser's memory, so it has to stay in scope until readConfig
  // has copied the values into c.
  simdjson::dom::parser parser;
  auto root = json::parse(parser, text);
  if (!root) return std::unexpected(root.error());
  Config c;
  if (auto s = readConfig(*root, c); !s) return std::unexpected(s.error());
  return c;
}

TEST(JsonReader, BindsEveryFieldType) {
  auto c = load(R"({"deviceId":"dev-1","folders":["/a","/b"],"notifications":true,"port":-9,
                    "task":{"total":10,"done":3}})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->deviceId, "dev-1");
  EXPECT_EQ(c->folders, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(c->notifications);
  EXPECT_EQ(c->port, -9);
  EXPECT_EQ(c->task.total, 10);
  EXPECT_EQ(c->task.done, 3);
}

TEST(JsonReader, AbsentNullAndUnknownKeysLeaveTargets) {
  // The second document holds near misses: a longer key, a shorter key, and the right key one
  // level too deep. None may match deviceId.
  const std::vector<std::string> documents = {
      "{}",
      R"({"other":1,"deviceIdX":"no","device":"no","nested":{"deviceId":"no"}})",
      R"({"deviceId":null,"folders":null,"notifications":null,"port":null,"task":null})",
      R"({"task":{"total":null,"unknown":[1,2]}})",
      "null",
  };
  for (const auto& text : documents) {
    auto c = load(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message;
    EXPECT_EQ(c->deviceId, "old") << text;
    EXPECT_EQ(c->folders, (std::vector<std::string>{"/keep"})) << text;
    EXPECT_FALSE(c->notifications) << text;
    EXPECT_EQ(c->port, 7) << text;
    EXPECT_EQ(c->task.total, 0) << text;
  }
}

TEST(JsonReader, KeyMatchingPrefersExactThenIgnoresAsciiCase) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // An exact key wins wherever it stands; without one, the first key that matches by folding is
  // taken. This differs from the record cursor, where a later match overwrites an earlier one.
  const std::vector<Case> cases = {
      {R"({"deviceId":"exact"})", "exact"},
      {R"({"DEVICEID":"a"})", "a"},
      {R"({"deviceid":"a","deviceId":"b"})", "b"},
      {R"({"deviceId":"b","deviceid":"a"})", "b"},
      {R"({"DeviceId":"first","DEVICEID":"second"})", "first"},
      // Only ASCII letters fold: a dotless i does not stand in for i.
      {R"({"dev\u0131ceId":"no"})", "old"},
  };
  for (const auto& c : cases) {
    auto config = load(c.text);
    ASSERT_TRUE(config) << c.text << ": " << config.error().message;
    EXPECT_EQ(config->deviceId, c.expected) << c.text;
  }
}

TEST(JsonReader, WrongTypesNameKeyAndBothTypes) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Messages use the name passed to field, not the spelling in the document, so DEVICEID is
  // reported as deviceId. List errors add the zero-based element index.
  const std::vector<Case> cases = {
      {R"({"notifications":"yes"})",
       R"(cannot read "notifications": expected boolean, got string)"},
      {R"({"notifications":0})", R"(cannot read "notifications": expected boolean, got number)"},
      {R"({"deviceId":5})", R"(cannot read "deviceId": expected string, got number)"},
      {R"({"deviceId":["a"]})", R"(cannot read "deviceId": expected string, got array)"},
      {R"({"port":"80"})", R"(cannot read "port": expected integer, got string)"},
      {R"({"port":true})", R"(cannot read "port": expected integer, got boolean)"},
      {R"({"port":{}})", R"(cannot read "port": expected integer, got object)"},
      {R"({"folders":"/a"})", R"(cannot read "folders": expected array, got string)"},
      {R"({"folders":{}})", R"(cannot read "folders": expected array, got object)"},
      {R"({"folders":["/a",2]})",
       R"(cannot read "folders": element 1: expected string, got number)"},
      {R"({"folders":[["/a"]]})",
       R"(cannot read "folders": element 0: expected string, got array)"},
      {R"({"task":[]})", R"(cannot read "task": expected object, got array)"},
      {R"({"task":{"total":"3"}})",
       R"(cannot read "task": cannot read "total": expected integer, got string)"},
      {R"({"DEVICEID":false})", R"(cannot read "deviceId": expected string, got boolean)"},
      {"[]", "expected object, got array"},
  };
  for (const auto& c : cases) {
    auto config = load(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().message, c.message) << c.text;
  }
}

TEST(JsonReader, FirstErrorWinsAndLaterFieldsAreSkipped) {
  simdjson::dom::parser parser;
  auto root = json::parse(parser, R"({"deviceId":1,"notifications":"x","port":3})");
  ASSERT_TRUE(root);
  Config c;
  auto s = readConfig(*root, c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, R"(cannot read "deviceId": expected string, got number)");
  // port is valid in the document, so 7 rather than 3 shows that the chain stopped reading after
  // deviceId.
  EXPECT_EQ(c.port, 7);
}

TEST(JsonReader, Integers) {
  struct Case {
    const char* json;
    std::int64_t value;   // expected when message is empty
    const char* message;  // expected error, or "" for success
  };
  // The literal's form decides, not its value: 1.0 and 1e3 are whole numbers yet fail as plain
  // numbers. Positive integers from 2^63 to 2^64-1 still parse, as unsigned, and are then refused
  // by read with the range message.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "number 9223372036854775808 out of range"},
      {"18446744073709551615", 0, "number 18446744073709551615 out of range"},
      {"1.5", 0, "expected integer, got number"},
      {"1e3", 0, "expected integer, got number"},
      {"1.0", 0, "expected integer, got number"},
  };
  for (const auto& c : cases) {
    simdjson::dom::parser parser;
    auto root = json::parse(parser, c.json);
    ASSERT_TRUE(root) << c.json << ": " << root.error().message;
    // No case expects 42, so a failed read that writes to the target is noticed.
    std::int64_t target = 42;
    auto s = json::read(*root, target);
    if (std::string_view(c.message).empty()) {
      ASSERT_TRUE(s) << c.json << ": " << s.error().message;
      EXPECT_EQ(target, c.value) << c.json;
    } else {
      ASSERT_FALSE(s) << c.json;
      EXPECT_EQ(s.error().message, c.message) << c.json;
      EXPECT_EQ(target, 42) << c.json;
    }
  }
}

TEST(JsonReader, StringListReplacesWholeListOrNothing) {
  struct Case {
    const char* json;
    std::vector<std::string> expected;
    bool ok;
  };
  // ["x",1] fails only at its second element, after "x" was acceptable, and the old list must
  // still be whole. A null element becomes an empty string, while a null list changes nothing.
  const std::vector<Case> cases = {
      {R"(["x","y"])", {"x", "y"}, true},       {"[]", {}, true},
      {"null", {"/keep", "/old"}, true},        {R"(["x",null])", {"x", ""}, true},
      {R"(["x",1])", {"/keep", "/old"}, false},
  };
  for (const auto& c : cases) {
    simdjson::dom::parser parser;
    auto root = json::parse(parser, c.json);
    ASSERT_TRUE(root) << c.json;
    std::vector<std::string> target = {"/keep", "/old"};
    EXPECT_EQ(json::read(*root, target).has_value(), c.ok) << c.json;
    EXPECT_EQ(target, c.expected) << c.json;
  }
}

TEST(JsonReader, StringsKeepEscapesAndNonAscii) {
  simdjson::dom::parser parser;
  auto root = json::parse(parser, R"("a\u0000\"\u00e9\ud83d\ude00")");
  ASSERT_TRUE(root);
  std::string text;
  ASSERT_TRUE(json::read(*root, text));
  // The s suffix keeps the zero byte and what follows it; a plain literal would be compared as
  // just "a".
  EXPECT_EQ(text, "a\0\"\xc3\xa9\xf0\x9f\x98\x80"s);
}

TEST(JsonReader, TypeNames) {
  struct Case {
    const char* json;
    const char* name;
  };
  // simdjson keeps signed, unsigned and floating numbers apart; all three are named "number" here.
  const std::vector<Case> cases = {
      {"\"s\"", "string"},
      {"1", "number"},
      {"-1", "number"},
      {"1.5", "number"},
      {"18446744073709551615", "number"},
      {"true", "boolean"},
      {"null", "null"},
      {"[]", "array"},
      {"{}", "object"},
  };
  for (const auto& c : cases) {
    simdjson::dom::parser parser;
    auto root = json::parse(parser, c.json);
    ASSERT_TRUE(root) << c.json;
    EXPECT_EQ(json::typeName(*root), c.name) << c.json;
  }
}

TEST(JsonReader, MalformedDocumentsReportSimdjsonErrors) {
  // Besides grammar errors the list holds invalid UTF-8: a stray byte, an encoded surrogate and a
  // cut-off sequence. The entry with a zero byte needs the s suffix or it would end at "a".
  const std::vector<std::string> documents = {
      "",
      "   \n",
      "{",
      R"({"a":)",
      R"({"a":"unterminated)",
      R"({"a":1} trailing)",
      "{} {}",
      "[1,]",
      "{'a':1}",
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      "\"\xe2\x82\"",
      "\"a\0b\""s,
      "nul",
      std::string(5000, '['),
  };
  for (const auto& text : documents) {
    simdjson::dom::parser parser;
    auto root = json::parse(parser, text);
    ASSERT_FALSE(root) << text;
    EXPECT_FALSE(root.error().message.empty()) << text;

    // The second overload takes text that already has simdjson's padding; it must reject the same
    // input with the same message.
    simdjson::padded_string padded(text);
    auto fromPadded = json::parse(parser, padded);
    ASSERT_FALSE(fromPadded) << text;
    EXPECT_EQ(fromPadded.error().message, root.error().message) << text;
  }
}

TEST(JsonReader, ErrorMessageIsSimdjsons) {
  simdjson::dom::parser parser;
  auto root = json::parse(parser, "");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, simdjson::error_message(simdjson::EMPTY));

  // The parser is reused after a failure, and the second error must be its own and not the first
  // one.
  root = json::parse(parser, "\"\xff\"");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, simdjson::error_message(simdjson::UTF8_ERROR));
}

TEST(JsonReader, ParsesViewIntoLargerBufferWithoutReadingPastIt) {
  // The view ends mid-buffer: only `{"a":1}` is the document, the rest must be ignored.
  const std::string buffer = R"({"a":1}, garbage)";
  simdjson::dom::parser parser;
  // simdjson may read padding bytes beyond the end of its input, and here those bytes are ",
  // garbage". The first 7 characters are {"a":1}; taking in more would make the document invalid.
  auto root = json::parse(parser, std::string_view(buffer).substr(0, 7));
  ASSERT_TRUE(root) << root.error().message;
  auto obj = json::asObject(*root);
  ASSERT_TRUE(obj && *obj);
  std::int64_t a = 0;
  ASSERT_TRUE(json::Fields(**obj).field("a", a).status());
  EXPECT_EQ(a, 1);
}

TEST(JsonReader, ParsesFromPaddedString) {
  simdjson::dom::parser parser;
  simdjson::padded_string text(std::string_view(R"({"deviceId":"p"})"));
  auto root = json::parse(parser, text);
  ASSERT_TRUE(root) << root.error().message;
  Config c;
  ASSERT_TRUE(readConfig(*root, c));
  EXPECT_EQ(c.deviceId, "p");
}

}  // namespace
}  // namespace quillmere
