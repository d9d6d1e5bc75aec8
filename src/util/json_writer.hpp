// Streaming JSON writer with the project's exact output rules.
//
// - Compact form (indent 0) or indented form (indent > 0 spaces per level, one member or
//   element per line, empty objects and arrays as "{}" and "[]" on the key's line).
// - Strings: '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, quote and
//   backslash escaped, control characters as \n \r \t or \u00XX, every invalid UTF-8 byte
//   sequence as \ufffd. All other characters pass through as UTF-8.
// - The writer does not sort: callers emit map keys in sorted order and record fields in their
//   declared order.
// Not thread-safe; one writer per output string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::json {

class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);  // the next value belongs to this key

  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(std::int64_t number);
  void value(int number) { value(static_cast<std::int64_t>(number)); }
  void value(bool flag);
  void null();

 private:
  void beforeValue();
  void newline();

  std::string& out_;
  int indent_;
  int depth_ = 0;
  bool first_ = true;      // no member or element written yet at this level
  bool afterKey_ = false;  // a key was written and waits for its value
};

// Appends `text` as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace quillmere::json
