#include "util/json_prefix.hpp"

namespace quillmere::json {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::optional<std::string_view> firstValue(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  if (start == text.size()) return std::nullopt;
  const char first = text[start];
  std::size_t i = start;
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) return text.substr(start, i + 1 - start);
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return text.substr(start, i + 1 - start);
        if (depth < 0) return std::nullopt;
      }
    }
    return std::nullopt;
  }
  // A number or literal ends at white space, a delimiter or the end of the text. At the end
  // of the text it may still be cut short ("tr", "12" of "123"): a stream decoder would wait
  // for more, but the text is all there is, so it is taken as it stands.
  while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']' && text[i] != '{' && text[i] != '[' && text[i] != '"')
    ++i;
  if (i == start) return std::nullopt;
  return text.substr(start, i - start);
}

}  // namespace quillmere::json
