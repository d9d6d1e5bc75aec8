// Lenient JSON binding over simdjson's DOM.
//
// Rules (the same everywhere the companion reads JSON):
// - a key that is absent leaves the target's current value in place;
// - keys the record does not define are ignored;
// - key names match without regard to ASCII case, an exact match preferred;
// - a JSON null leaves the target's current value in place;
// - a value of the wrong type is an error whose message names the key and both types,
//   e.g. `cannot read "notifications": expected boolean, got string`.
// Records bind themselves with a `Fields` visitor:
//
//   Status read(json::Object obj, config& c) {
//     return json::Fields(obj)
//         .field("deviceId", c.DeviceID)
//         .field("folders", c.Folders)
//         .status();
//   }
// Thread-compatible: a Parser may be used by one thread at a time.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quillmere::json {

using Element = simdjson::dom::element;
using Object = simdjson::dom::object;

// Finds `key` in `obj`: the exact key if present, otherwise the first key equal to it without
// regard to ASCII case.
std::optional<Element> find(Object obj, std::string_view key);

// Typed reads of one value into a target; null leaves the target unchanged.
Status read(Element e, std::string& out);
Status read(Element e, std::int64_t& out);  // integers only: 1.5 and 1e3 are errors
Status read(Element e, bool& out);
Status read(Element e, std::vector<std::string>& out);

// Collects field reads and remembers the first error, prefixed with the key name.
class Fields {
 public:
  explicit Fields(Object obj) : obj_(obj) {}

  template <class T>
  Fields& field(std::string_view key, T& target) {
    if (!status_) return *this;
    if (auto e = find(obj_, key)) {
      if (auto s = read(*e, target); !s) status_ = std::unexpected(keyError(key, s.error()));
    }
    return *this;
  }
  // Reads a nested record with a caller-supplied binder `Status(Element, T&)`.
  template <class T, class Binder>
  Fields& field(std::string_view key, T& target, Binder&& bind) {
    if (!status_) return *this;
    if (auto e = find(obj_, key)) {
      if (auto s = bind(*e, target); !s) status_ = std::unexpected(keyError(key, s.error()));
    }
    return *this;
  }
  Status status() const { return status_; }

 private:
  static Error keyError(std::string_view key, const Error& inner);

  Object obj_;
  Status status_;
};

// Requires `e` to be an object (null is reported as nullopt: nothing to read).
Result<std::optional<Object>> asObject(Element e);

// Runs `bind(Object)` on the object in `e`, the opening of every lenient record reader: null
// leaves everything as it is (success), any other value that is no object is the type error.
template <class Bind>
Status withObject(Element e, Bind&& bind) {
  auto obj = asObject(e);
  if (!obj) return std::unexpected(obj.error());
  if (!*obj) return {};
  return bind(**obj);
}

// Name of a JSON value's type for messages: "string", "number", "boolean", "array", "object",
// "null".
std::string_view typeName(Element e);

// Parses one whole document (trailing non-space text is an error). The returned element lives
// as long as `parser` and until its next parse.
Result<Element> parse(simdjson::dom::parser& parser, std::string_view text);
Result<Element> parse(simdjson::dom::parser& parser, const simdjson::padded_string& text);
// A std::string converts to both of the above, so these pick the copying one explicitly.
inline Result<Element> parse(simdjson::dom::parser& parser, const std::string& text) {
  return parse(parser, std::string_view(text));
}
inline Result<Element> parse(simdjson::dom::parser& parser, const char* text) {
  return parse(parser, std::string_view(text));
}

}  // namespace quillmere::json
