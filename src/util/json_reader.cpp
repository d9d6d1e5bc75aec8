// Lenient JSON binding: key lookup, typed reads into targets, and whole-document parsing.
#include "util/json_reader.hpp"

#include <string>

#include "util/ascii_case.hpp"

namespace quillmere::json {

namespace {

// Builds messages such as "expected boolean, got string"; Fields::keyError later puts the key in
// front.
std::unexpected<Error> typeError(std::string_view expected, Element e) {
  std::string message = "expected ";
  message += expected;
  message += ", got ";
  message += typeName(e);
  return fail(std::move(message));
}

std::unexpected<Error> simdjsonError(simdjson::error_code code) {
  return fail(simdjson::error_message(code));
}

}  // namespace

// Tries an exact match over the whole object before the loose scan, so member order cannot let a
// case variant win: in {"ID":1,"id":2}, "id" finds 2, while "Id" has no exact match and takes the
// first loose one, 1.
std::optional<Element> find(Object obj, std::string_view key) {
  Element exact;
  if (obj.at_key(key).get(exact) == simdjson::SUCCESS) return exact;
  for (auto field : obj) {
    if (equalsIgnoringAsciiCase(field.key, key)) return field.value;
  }
  return std::nullopt;
}

Status read(Element e, std::string& out) {
  if (e.is_null()) return {};
  std::string_view text;
  if (e.get_string().get(text) != simdjson::SUCCESS) return typeError("string", e);
  // Copies the characters, because the view points into the parser's storage, which its next parse
  // reuses.
  out.assign(text);
  return {};
}

// Switches on the type simdjson gave the number while parsing, not on its numeric value: 1.0 is a
// DOUBLE and so an error, although it is whole.
Status read(Element e, std::int64_t& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return {};
    case simdjson::dom::element_type::INT64: {
      std::int64_t number = 0;
      if (auto code = e.get_int64().get(number); code != simdjson::SUCCESS) {
        return simdjsonError(code);
      }
      out = number;
      return {};
    }
    case simdjson::dom::element_type::UINT64: {
      // simdjson only uses this type for integers above INT64_MAX.
      std::uint64_t number = 0;
      if (auto code = e.get_uint64().get(number); code != simdjson::SUCCESS) {
        return simdjsonError(code);
      }
      // For example, 9223372036854775808, one above INT64_MAX, ends here and `out` keeps its old
      // value.
      return fail("number " + std::to_string(number) + " out of range");
    }
    default:
      return typeError("integer", e);
  }
}

Status read(Element e, bool& out) {
  if (e.is_null()) return {};
  bool flag = false;
  if (e.get_bool().get(flag) != simdjson::SUCCESS) return typeError("boolean", e);
  out = flag;
  return {};
}

Status read(Element e, std::vector<std::string>& out) {
  if (e.is_null()) return {};
  simdjson::dom::array array;
  if (e.get_array().get(array) != simdjson::SUCCESS) return typeError("array", e);
  std::vector<std::string> items;
  // simdjson caps the size it reports for very large arrays, so this is only a hint; push_back
  // grows the vector past it.
  items.reserve(array.size());
  for (Element item : array) {
    // A null element becomes an empty string, as null leaves a fresh target unchanged.
    std::string text;
    if (auto s = read(item, text); !s) {
      // Only elements already read are in `items`, so its size is the zero-based index of the
      // failing one: ["a", 5] gives "element 1: expected string, got number".
      return fail("element " + std::to_string(items.size()) + ": " + s.error().message);
    }
    items.push_back(std::move(text));
  }
  out = std::move(items);  // only replaced once every element has been read
  return {};
}

// Keeps the inner error's code and changes only the text. Nested records each add their own key,
// outermost first: cannot read "a": cannot read "b": expected ...
Error Fields::keyError(std::string_view key, const Error& inner) {
  std::string message = "cannot read \"";
  message += key;
  message += "\": ";
  message += inner.message;
  return Error{std::move(message), inner.code};
}

// Has three outcomes: an object, an empty optional for null, or a type error. Callers must test
// the Result before the optional inside it, as withObject does.
Result<std::optional<Object>> asObject(Element e) {
  if (e.is_null()) return std::optional<Object>{};
  Object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return typeError("object", e);
  return obj;
}

std::string_view typeName(Element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    // All three numeric types share one name, so reading 1.5 as an integer reports "expected
    // integer, got number".
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "boolean";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "unknown";
}

Result<Element> parse(simdjson::dom::parser& parser, std::string_view text) {
  // The parser copies `text` into its own padded buffer, so any view is safe to pass; an empty
  // view may carry a null pointer, which must not reach memcpy.
  const char* data = text.empty() ? "" : text.data();
  Element root;
  // The `true` requests the padded copy: simdjson may read some bytes past the end of its input,
  // which a plain view does not guarantee to be readable.
  if (auto code = parser.parse(data, text.size(), true).get(root); code != simdjson::SUCCESS) {
    return simdjsonError(code);
  }
  return root;
}

// Needs no such copy, since a padded_string already carries the spare bytes at its end.
Result<Element> parse(simdjson::dom::parser& parser, const simdjson::padded_string& text) {
  Element root;
  if (auto code = parser.parse(text).get(root); code != simdjson::SUCCESS) {
    return simdjsonError(code);
  }
  return root;
}

}  // namespace quillmere::json
