// Streaming JSON writer: layout (compact or indented) and string escaping.
#include "util/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstddef>

#include "util/utf8.hpp"

namespace quillmere::json {

namespace {

// Bytes that cannot be copied through unchanged: control characters, quote, backslash, the
// HTML-sensitive '<' '>' '&', and every non-ASCII byte (checked as UTF-8 before copying).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = true;
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char escape[] = {'\\',
                         'u',
                         kHex[(code >> 12) & 0xf],
                         kHex[(code >> 8) & 0xf],
                         kHex[(code >> 4) & 0xf],
                         kHex[code & 0xf]};
  out.append(escape, sizeof escape);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plainStart = 0;  // start of the run of bytes not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.data() + plainStart, i - plainStart); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(text, i);
      if (length == 0) {
        flush();
        out += "\\ufffd";
        plainStart = ++i;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) are valid but break JavaScript string literals.
      if (c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
        flush();
        appendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(text[i + 2]) & 1));
        plainStart = i += length;
        continue;
      }
      i += length;  // valid: stays in the plain run
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        appendUnicodeEscape(out, c);
        break;  // other controls and < > &
    }
    plainStart = ++i;
  }
  flush();
  out += '"';
}

void Writer::newline() {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * static_cast<std::size_t>(indent_), ' ');
}

// Writes what separates this value from the previous one: nothing after a key or at the top
// level, otherwise a comma (unless first) and, when indenting, a fresh line.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  newline();
  first_ = false;
}

void Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_ += ':';
  if (indent_ > 0) out_ += ' ';
  afterKey_ = true;
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Writer::endObject() {
  --depth_;
  if (!first_) newline();  // an empty object stays "{}" on one line
  out_ += '}';
  first_ = false;  // the parent level now holds at least this value
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Writer::endArray() {
  --depth_;
  if (!first_) newline();
  out_ += ']';
  first_ = false;
}

void Writer::value(std::string_view text) {
  beforeValue();
  appendQuoted(out_, text);
}

void Writer::value(std::int64_t number) {
  beforeValue();
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  (void)ec;  // 24 bytes always hold an int64
  out_.append(buffer, end);
}

void Writer::value(bool flag) {
  beforeValue();
  out_ += flag ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

}  // namespace quillmere::json
