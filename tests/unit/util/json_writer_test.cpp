/*
 * Checks JSON output at two levels: quoting of single strings, and a writer that appends to a
 * string the caller owns. The writer is driven by begin, key, value and end calls in document
 * order and places commas, line breaks and indentation itself, so the two document helpers hold no
 * layout and are replayed with different indents. An indent of 0 gives compact text, and a
 * positive one puts members on lines of their own.
 */
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {
namespace {

using namespace std::string_literals;

// Starts from an empty string, since appendQuoted adds to its argument rather than replacing it.
std::string quote(std::string_view text) {
  std::string out;
  json::appendQuoted(out, text);
  return out;
}

struct EscapeCase {
  const char* name;
  // A std::string rather than a char pointer, so that a case can hold a zero byte.
  std::string input;
  std::string expected;  // without the surrounding quotes
};

TEST(JsonQuote, EscapesAndPassesThroughPerCharacterClass) {
  const std::vector<EscapeCase> cases = {
      {"empty", "", ""},
      {"plain ascii", "hello world/~", "hello world/~"},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"newline", "a\nb", "a\\nb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"nul", "a\0b"s, "a\\u0000b"},
      {"backspace", "\b", "\\u0008"},
      {"form feed", "\f", "\\u000c"},
      {"unit separator", "\x1f", "\\u001f"},
      {"less than", "<", "\\u003c"},
      {"greater than", ">", "\\u003e"},
      {"ampersand", "&", "\\u0026"},
      {"html snippet", "<a href=\"x\">&</a>",
       "\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e"},
      {"delete passes through", "\x7f", "\x7f"},
      {"two-byte character", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte character", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte emoji", "\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {"line separator", "a\xe2\x80\xa8z", "a\\u2028z"},
      {"paragraph separator", "a\xe2\x80\xa9z", "a\\u2029z"},
      {"neighbour of the separators", "\xe2\x80\xaa", "\xe2\x80\xaa"},
      {"lone continuation byte", "a\x80z", "a\\ufffdz"},
      {"overlong slash", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"utf-8 encoded surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"lead byte 0xff", "\xff", "\\ufffd"},
      {"truncated at end", "x\xe2\x82", "x\\ufffd\\ufffd"},
      {"truncated before ascii", "\xe2\x82x", "\\ufffd\\ufffdx"},
      {"truncated four-byte before valid", "\xf0\x9f\x98\xc3\xa9", "\\ufffd\\ufffd\\ufffd\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.input), "\"" + c.expected + "\"") << c.name;
  }
}

TEST(JsonQuote, AppendsToExistingText) {
  std::string out = "key=";
  json::appendQuoted(out, "v");
  EXPECT_EQ(out, "key=\"v\"");
}

TEST(JsonWriter, ScalarValues) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing and so convert to
    // it.
    void (*write)(json::Writer&);
    const char* expected;
  };
  // In C++ a string literal converts to bool more readily than to std::string_view, so the last
  // case guards against it coming out as true.
  const std::vector<Case> cases = {
      {"zero", [](json::Writer& w) { w.value(0); }, "0"},
      {"negative", [](json::Writer& w) { w.value(-42); }, "-42"},
      {"int64 max", [](json::Writer& w) { w.value(std::numeric_limits<std::int64_t>::max()); },
       "9223372036854775807"},
      {"int64 min", [](json::Writer& w) { w.value(std::numeric_limits<std::int64_t>::min()); },
       "-9223372036854775808"},
      {"true", [](json::Writer& w) { w.value(true); }, "true"},
      {"false", [](json::Writer& w) { w.value(false); }, "false"},
      {"null", [](json::Writer& w) { w.null(); }, "null"},
      {"string literal", [](json::Writer& w) { w.value("a&b"); }, "\"a\\u0026b\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    c.write(w);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// The same document in every layout case below: a config-like record.
void writeConfig(json::Writer& w, const std::vector<std::string>& folders) {
  // Inside an object each value needs its key written first, while array elements take none.
  w.beginObject();
  w.key("deviceId");
  w.value("x");
  w.key("folders");
  w.beginArray();
  for (const auto& f : folders) w.value(f);
  w.endArray();
  w.key("notifications");
  w.value(true);
  w.key("requirePairing");
  w.value(true);
  w.endObject();
}

TEST(JsonWriter, ConfigLayout) {
  struct Case {
    const char* name;
    int indent;
    std::vector<std::string> folders;
    const char* expected;
  };
  // An empty array stays "[]" on one line even when indented, where a non-empty one puts its
  // closing bracket at the depth of its key.
  const std::vector<Case> cases = {
      {"compact",
       0,
       {"/a", "/b&c"},
       R"({"deviceId":"x","folders":["/a","/b\u0026c"],"notifications":true,"requirePairing":true})"},
      {"compact, no folders",
       0,
       {},
       R"({"deviceId":"x","folders":[],"notifications":true,"requirePairing":true})"},
      {"indented",
       2,
       {"/a", "/b&c"},
       "{\n"
       "  \"deviceId\": \"x\",\n"
       "  \"folders\": [\n"
       "    \"/a\",\n"
       "    \"/b\\u0026c\"\n"
       "  ],\n"
       "  \"notifications\": true,\n"
       "  \"requirePairing\": true\n"
       "}"},
      {"indented, no folders",
       2,
       {},
       "{\n"
       "  \"deviceId\": \"x\",\n"
       "  \"folders\": [],\n"
       "  \"notifications\": true,\n"
       "  \"requirePairing\": true\n"
       "}"},
      {"indented by 4",
       4,
       {"/a"},
       "{\n"
       "    \"deviceId\": \"x\",\n"
       "    \"folders\": [\n"
       "        \"/a\"\n"
       "    ],\n"
       "    \"notifications\": true,\n"
       "    \"requirePairing\": true\n"
       "}"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out, c.indent);
    writeConfig(w, c.folders);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// {"a":{},"b":[],"c":[[],{"d":null},[1,[2]]],"e":{"f":{}}}
void writeNested(json::Writer& w) {
  // Empty containers sit before, between and after other values, so a comma wrongly added or
  // dropped around one shows up.
  w.beginObject();
  w.key("a");
  w.beginObject();
  w.endObject();
  w.key("b");
  w.beginArray();
  w.endArray();
  w.key("c");
  w.beginArray();
  w.beginArray();
  w.endArray();
  w.beginObject();
  w.key("d");
  w.null();
  w.endObject();
  w.beginArray();
  w.value(1);
  w.beginArray();
  w.value(2);
  w.endArray();
  w.endArray();
  w.endArray();
  w.key("e");
  w.beginObject();
  w.key("f");
  w.beginObject();
  w.endObject();
  w.endObject();
  w.endObject();
}

TEST(JsonWriter, NestedContainersAndEmptyOnes) {
  struct Case {
    int indent;
    const char* expected;
  };
  // With indent 1 the leading spaces equal the nesting depth: the 2 under "c" lies inside four
  // containers (object, array, array, array) and gets four spaces.
  const std::vector<Case> cases = {
      {0, R"({"a":{},"b":[],"c":[[],{"d":null},[1,[2]]],"e":{"f":{}}})"},
      {1,
       "{\n"
       " \"a\": {},\n"
       " \"b\": [],\n"
       " \"c\": [\n"
       "  [],\n"
       "  {\n"
       "   \"d\": null\n"
       "  },\n"
       "  [\n"
       "   1,\n"
       "   [\n"
       "    2\n"
       "   ]\n"
       "  ]\n"
       " ],\n"
       " \"e\": {\n"
       "  \"f\": {}\n"
       " }\n"
       "}"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out, c.indent);
    writeNested(w);
    EXPECT_EQ(out, c.expected) << "indent " << c.indent;
  }
}

TEST(JsonWriter, EmptyTopLevelContainersStayInline) {
  // With nothing between begin and end there is no line break to write, so both layouts must
  // agree.
  for (int indent : {0, 2}) {
    std::string object;
    json::Writer wo(object, indent);
    wo.beginObject();
    wo.endObject();
    EXPECT_EQ(object, "{}") << "indent " << indent;

    std::string array;
    json::Writer wa(array, indent);
    wa.beginArray();
    wa.endArray();
    EXPECT_EQ(array, "[]") << "indent " << indent;
  }
}

TEST(JsonWriter, KeysAreEscapedAndNotSorted) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("z<");
  w.value(1);
  w.key("a\"");
  w.value(2);
  w.endObject();
  // Keys get the same escaping as string values, and "z<" stays before "a\"" because the writer
  // keeps call order.
  EXPECT_EQ(out, R"({"z\u003c":1,"a\"":2})");
}

}  // namespace
}  // namespace quillmere
