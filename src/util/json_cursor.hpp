// A validating pull reader for one JSON text held in memory, for documents too large to copy
// or to build a tree for (the engine state file runs to hundreds of megabytes). It reads front
// to back, checks the grammar of everything it passes (skipped values included) and keeps no
// copy of the text: strings without escapes are taken straight from it.
//
// The lenient rules of json_reader.hpp hold here too: null leaves a target as it is, keys a
// record does not define are skipped, and a wrong type is an error naming both types. Keys
// match as Go's decoder matches them: each key goes to the field it names exactly, else to
// the first field it names without regard to ASCII case; a repeated key is read again.
// Not thread-safe; one cursor per text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quillmere::json {

// The kind of the next value, told from its first byte.
enum class Kind { String, Number, Boolean, Null, Array, Object, Invalid };

class Cursor {
 public:
  // A cursor at the start of `text`, which must outlive it; invalid UTF-8 anywhere in the
  // text is an error here.
  static Result<Cursor> over(std::string_view text);
  // The same, telling `checked` of each stretch [from, to) of the text (byte offsets) once its
  // UTF-8 has been checked, a few megabytes at a time, before any value is read: a caller
  // holding a large file mapped can hand those pages back until reading reaches them.
  using Checked = std::function<void(std::size_t from, std::size_t to)>;
  static Result<Cursor> over(std::string_view text, const Checked& checked);

  // Skips white space and tells the kind of the value that follows.
  Kind peek();

  // Typed reads of the next value; null leaves the target unchanged.
  Status read(std::string& out);
  Status read(std::int64_t& out);  // integers only: 1.5 and 1e3 are errors
  Status read(bool& out);
  Status read(std::vector<std::string>& out);  // a null element becomes ""

  // Reads an object, calling `member(key)` for each member with the cursor on its value,
  // which `member` must read or skip. Null reads as an object without members. `key` may
  // point into the cursor: it is valid until the value is read.
  template <class Member>
  Status readObject(Member&& member);
  // Reads an array, calling `element()` with the cursor on each element. Null is nothing.
  template <class Element>
  Status readArray(Element&& element);

  Status skipValue();
  // After the top-level value: only white space may remain.
  Status finish();

  // Byte offset of the next unread byte.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  // The text between two offsets.
  std::string_view slice(std::size_t from, std::size_t to) const {
    return {begin_ + from, to - from};
  }
  // Moves to an offset reached before by reading (used to pass over a value known to be valid).
  void seek(std::size_t to) { p_ = begin_ + to; }

  std::unexpected<Error> typeError(std::string_view expected);
  std::unexpected<Error> syntaxError(std::string_view what) const;

 private:
  explicit Cursor(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
  void skipSpace();
  bool consume(char c);
  Status literal(std::string_view word);
  Status beginContainer(char open, std::string_view kind, bool& isNull);
  Status readKey(std::string_view& key);
  Status stringBody(std::string* out);
  Status number(bool& negative, bool& integral, bool& overflow, std::uint64_t& magnitude);
  Status skipValueAt(int depth);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string keyScratch_;  // a key with escapes, decoded
};

// Prefixes `inner` with the key it was read for: `cannot read "year": expected integer, ...`.
Error keyError(std::string_view key, const Error& inner);

// The index in `names` of the field that `key` binds to (see above), or names.size().
// `hint` is tried first: records are usually written in their declared order.
std::size_t fieldIndex(std::span<const std::string_view> names, std::string_view key,
                       std::size_t hint = 0);

template <class Member>
Status Cursor::readObject(Member&& member) {
  bool isNull = false;
  if (auto s = beginContainer('{', "object", isNull); !s || isNull) return s;
  if (consume('}')) return {};
  for (;;) {
    std::string_view key;
    if (auto s = readKey(key); !s) return s;
    if (!consume(':')) return syntaxError("expected ':' after an object key");
    if (auto s = member(key); !s) return s;
    if (consume(',')) continue;
    if (consume('}')) return {};
    return syntaxError("expected ',' or '}' in an object");
  }
}

template <class Element>
Status Cursor::readArray(Element&& element) {
  bool isNull = false;
  if (auto s = beginContainer('[', "array", isNull); !s || isNull) return s;
  if (consume(']')) return {};
  for (;;) {
    if (auto s = element(); !s) return s;
    if (consume(',')) continue;
    if (consume(']')) return {};
    return syntaxError("expected ',' or ']' in an array");
  }
}

// Reads an object into a record whose fields are `names`: `bind(i)` reads the value of field
// i; other keys are skipped. Errors are prefixed with the field's name.
template <std::size_t N, class Bind>
Status readRecord(Cursor& c, const std::array<std::string_view, N>& names, Bind&& bind) {
  std::size_t hint = 0;
  return c.readObject([&](std::string_view key) -> Status {
    const std::size_t i = fieldIndex(names, key, hint);
    if (i == N) return c.skipValue();
    hint = i + 1 < N ? i + 1 : 0;
    if (auto s = bind(i); !s) return std::unexpected(keyError(names[i], s.error()));
    return {};
  });
}

}  // namespace quillmere::json
