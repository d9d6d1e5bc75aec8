// The pull reader: white space, literals, numbers, strings with their escapes, skipping.
#include "util/json_cursor.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/ascii_case.hpp"

namespace quillmere::json {

namespace {

// simdjson refuses documents nested deeper than this; so do we.
constexpr int kMaxDepth = 1024;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// True when one of the eight bytes is '"', '\\' or below 0x20 (bytes >= 0x80 never are).
bool hasStringStop(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting n from each byte sets the high bit of those below n, and `~x` drops bytes that had
  // it already. A borrow can mark a higher byte wrongly, but only after a real hit lower down, so
  // the test for any hit stays exact. XOR turns a sought character into 0: '"' gives 0 and is
  // below 1, 'A' gives 0x63 and is not.
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  return (below(v ^ (kOnes * '"'), 1) | below(v ^ (kOnes * '\\'), 1) | below(v, 0x20)) != 0;
}

// Takes an unsigned char because a signed one would put the bytes of multi-byte characters below
// 0x20.
bool isStringStop(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

// The first byte from `p` that ends a plain run of string content, or `end`.
const char* scanPlain(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t v;
    // memcpy because `p` may have any alignment.
    std::memcpy(&v, p, 8);
    // Tells only that a stop is among the eight bytes; the loop below finds which one.
    if (hasStringStop(v)) break;
    p += 8;
  }
  while (p < end && !isStringStop(static_cast<unsigned char>(*p))) ++p;
  return p;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes: U+20AC becomes E2 82 AC. stringBody refuses lone surrogates, and a
// joined pair reaches 0x10FFFF at most, so four bytes are enough.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::String:
      return "string";
    case Kind::Number:
      return "number";
    case Kind::Boolean:
      return "boolean";
    case Kind::Null:
      return "null";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    case Kind::Invalid:
      break;
  }
  return "invalid";
}

}  // namespace

Result<Cursor> Cursor::over(std::string_view text) {
  return over(text, Checked{});
}

// Checks the encoding of the whole text before a cursor exists, so the reading methods need not
// look at it again.
Result<Cursor> Cursor::over(std::string_view text, const Checked& checked) {
  if (text.empty()) text = std::string_view("", 0);  // an empty view may carry a null pointer
  constexpr std::size_t kStretch = std::size_t{8} << 20;
  auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  for (std::size_t from = 0; from < text.size();) {
    // Moving `to` back never empties a stretch, as it stays above `from`, so the loop always
    // advances.
    std::size_t to = std::min(text.size(), from + kStretch);
    // Each stretch ends where a character starts: a character has at most three bytes after
    // its first, so text that needs more back-tracking is invalid in either stretch anyway.
    for (int back = 0; back < 3 && to < text.size() && to > from + 1 && continuation(to); ++back)
      --to;
    if (!simdjson::validate_utf8(text.data() + from, to - from))
      return fail("invalid JSON: not UTF-8");
    // Told of each stretch in order once it is valid; a later stretch may still fail after earlier
    // ones were reported.
    if (checked) checked(from, to);
    from = to;
  }
  return Cursor(text);
}

// The position is the zero-based byte where reading stopped, which may lie inside the faulty token
// rather than at its start.
std::unexpected<Error> Cursor::syntaxError(std::string_view what) const {
  return fail("invalid JSON at byte " + std::to_string(p_ - begin_) + ": " + std::string(what));
}

// Consumes nothing but white space. A byte that can start no value is reported as a syntax error,
// not as a wrong type.
std::unexpected<Error> Cursor::typeError(std::string_view expected) {
  const Kind k = peek();
  if (k == Kind::Invalid) return syntaxError("expected a value");
  std::string message = "expected ";
  message += expected;
  message += ", got ";
  message += kindName(k);
  return fail(std::move(message));
}

void Cursor::skipSpace() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

// White space is passed over even when the answer is false.
bool Cursor::consume(char c) {
  skipSpace();
  if (p_ < end_ && *p_ == c) {
    ++p_;
    return true;
  }
  return false;
}

// Judges by the first byte alone, so "tru" counts as a boolean until literal() refuses it. Unless
// the result is Invalid, p_ then stands on the first byte of the value, which the readers rely on.
Kind Cursor::peek() {
  skipSpace();
  if (p_ == end_) return Kind::Invalid;
  switch (*p_) {
    case '"':
      return Kind::String;
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case 't':
    case 'f':
      return Kind::Boolean;
    case 'n':
      return Kind::Null;
    case '-':
      return Kind::Number;
    default:
      return isDigit(*p_) ? Kind::Number : Kind::Invalid;
  }
}

// Expects p_ on the first letter and does not look past the word: "nullx" passes here, and the "x"
// is left for whatever reads next.
Status Cursor::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return syntaxError("invalid literal");
  }
  p_ += word.size();
  return {};
}

// Either takes a null and sets `isNull`, or steps past the opening bracket. `isNull` is not
// cleared here, so the caller must start it as false.
Status Cursor::beginContainer(char open, std::string_view kind, bool& isNull) {
  const Kind k = peek();
  if (k == Kind::Null) {
    isNull = true;
    return literal("null");
  }
  if (p_ == end_ || *p_ != open) return typeError(kind);
  ++p_;
  return {};
}

// The key is a view into the text when it has no escapes, otherwise into keyScratch_. The next key
// with an escape overwrites that buffer, so a key needed after reading nested objects must be
// copied.
Status Cursor::readKey(std::string_view& key) {
  skipSpace();
  if (p_ == end_ || *p_ != '"') return syntaxError("expected a string key");
  const char* start = ++p_;
  const char* stop = scanPlain(p_, end_);
  if (stop < end_ && *stop == '"') {
    key = std::string_view(start, static_cast<std::size_t>(stop - start));
    p_ = stop + 1;
    return {};
  }
  // p_ still stands on the first byte of the key, so stringBody decodes it from the start.
  if (auto s = stringBody(&keyScratch_); !s) return s;
  key = keyScratch_;
  return {};
}

// With p_ just past the opening quote: reads to the closing quote, decoding escapes into
// `*out`, or only checking them when `out` is null.
Status Cursor::stringBody(std::string* out) {
  const char* stop = scanPlain(p_, end_);
  // Replaces what `out` held, which lets keyScratch_ be reused. After an error `out` may hold part
  // of the string.
  if (out) out->assign(p_, stop);
  p_ = stop;
  for (;;) {
    if (p_ == end_) return syntaxError("unterminated string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c < 0x20) return syntaxError("control character in a string");
    // A plain run after an escape. This byte is no stop, so scanPlain moves at least one byte on.
    if (c != '\\') {
      stop = scanPlain(p_, end_);
      if (out) out->append(p_, stop);
      p_ = stop;
      continue;
    }
    if (end_ - p_ < 2) return syntaxError("unterminated string");
    const char e = p_[1];
    p_ += 2;
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return syntaxError("invalid escape in a string");
    }
    if (plain != 0) {
      if (out) *out += plain;
      continue;
    }
    // Reads exactly four hex digits, moving p_ only when all four are valid.
    const auto hex4 = [&](std::uint32_t& cp) -> bool {
      if (end_ - p_ < 4) return false;
      cp = 0;
      for (int i = 0; i < 4; ++i) {
        const int v = hexValue(p_[i]);
        if (v < 0) return false;
        cp = cp * 16 + static_cast<std::uint32_t>(v);
      }
      p_ += 4;
      return true;
    };
    std::uint32_t cp = 0;
    if (!hex4(cp)) return syntaxError("invalid \\u escape");
    // The low half of a pair is consumed together with its high half below, so one met here stands
    // alone.
    if (cp >= 0xdc00 && cp <= 0xdfff) return syntaxError("unpaired surrogate in a string");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
        return syntaxError("unpaired surrogate in a string");
      p_ += 2;
      if (!hex4(low) || low < 0xdc00 || low > 0xdfff)
        return syntaxError("unpaired surrogate in a string");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    if (out) appendUtf8(*out, cp);
  }
}

// Passes over a number, telling whether it is an integer (no fraction, no exponent) and, if
// it is, its magnitude (`overflow` when that exceeds 64 bits).
Status Cursor::number(bool& negative, bool& integral, bool& overflow, std::uint64_t& magnitude) {
  negative = p_ < end_ && *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || !isDigit(*p_)) return syntaxError("invalid number");
  integral = true;
  overflow = false;
  magnitude = 0;
  // A leading zero ends the integer part: of "01" only the "0" is taken, and the "1" is left to
  // fail as stray text.
  if (*p_ == '0') {
    ++p_;
  } else {
    for (; p_ < end_ && isDigit(*p_); ++p_) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tested before multiplying, as the product would wrap unnoticed. With 1844674407370955161
      // so far, a 5 still fits in 64 bits and a 6 does not. Once `overflow` is set, the magnitude
      // means nothing, but the digits are still passed over.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
    }
  }
  if (p_ < end_ && *p_ == '.') {
    // Decided by the spelling, not the value: 1.0 and 1e3 are not integers here.
    integral = false;
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return syntaxError("invalid number");
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return syntaxError("invalid number");
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  return {};
}

// A null is consumed and leaves `out` as it was, so a default set by the caller survives; the
// other read() overloads do the same.
Status Cursor::read(std::string& out) {
  switch (peek()) {
    case Kind::Null:
      return literal("null");
    case Kind::String:
      ++p_;
      return stringBody(&out);
    default:
      return typeError("string");
  }
}

Status Cursor::read(std::int64_t& out) {
  const Kind k = peek();
  if (k == Kind::Null) return literal("null");
  if (k != Kind::Number) return typeError("integer");
  bool negative = false, integral = false, overflow = false;
  std::uint64_t magnitude = 0;
  if (auto s = number(negative, integral, overflow, magnitude); !s) return s;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Beyond 64 bits, or below INT64_MIN, a number can only be read as a floating-point one.
  if (!integral || overflow || (negative && magnitude > kMax + 1))
    return fail("expected integer, got number");
  if (negative) {
    // The magnitude of INT64_MIN is one more than an int64 can hold, so it cannot be converted
    // first and negated after.
    out = magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
    return {};
  }
  // Integers from 2^63 to 2^64 - 1 come here and are named in the message; larger ones were
  // refused above.
  if (magnitude > kMax) return fail("number " + std::to_string(magnitude) + " out of range");
  out = static_cast<std::int64_t>(magnitude);
  return {};
}

Status Cursor::read(bool& out) {
  switch (peek()) {
    case Kind::Null:
      return literal("null");
    case Kind::Boolean:
      if (*p_ == 't') {
        // The whole word is checked before `out` changes, so a misspelt one leaves it alone.
        if (auto s = literal("true"); !s) return s;
        out = true;
        return {};
      }
      if (auto s = literal("false"); !s) return s;
      out = false;
      return {};
    default:
      return typeError("boolean");
  }
}

Status Cursor::read(std::vector<std::string>& out) {
  const Kind k = peek();
  if (k == Kind::Null) return literal("null");
  if (k != Kind::Array) return typeError("array");
  std::vector<std::string> items;
  auto s = readArray([&]() -> Status {
    std::string text;
    // `text` starts empty and a null does not touch it, so a null element becomes an empty string.
    // The element number in the message counts from 0.
    if (auto r = read(text); !r)
      return fail("element " + std::to_string(items.size()) + ": " + r.error().message);
    items.push_back(std::move(text));
    return {};
  });
  if (!s) return s;
  out = std::move(items);  // only replaced once every element has been read
  return {};
}

Status Cursor::skipValue() {
  return skipValueAt(0);
}

// Checks the syntax of what it passes over, so a malformed value fails even when nobody wants it.
// `depth` counts the containers around the value, and the limit bounds the recursion on the stack.
Status Cursor::skipValueAt(int depth) {
  if (depth >= kMaxDepth) return syntaxError("nested too deeply");
  switch (peek()) {
    case Kind::String:
      ++p_;
      return stringBody(nullptr);
    case Kind::Number: {
      // These results are dropped: a skipped number may be of any size or have a fraction.
      bool negative = false, integral = false, overflow = false;
      std::uint64_t magnitude = 0;
      return number(negative, integral, overflow, magnitude);
    }
    case Kind::Boolean:
      return literal(*p_ == 't' ? "true" : "false");
    case Kind::Null:
      return literal("null");
    case Kind::Array:
      return readArray([&] { return skipValueAt(depth + 1); });
    case Kind::Object:
      return readObject([&](std::string_view) { return skipValueAt(depth + 1); });
    case Kind::Invalid:
      break;
  }
  return syntaxError("expected a value");
}

// To be called after the last value, since the read methods stop right behind theirs; white space
// at the end is allowed.
Status Cursor::finish() {
  skipSpace();
  if (p_ != end_) return syntaxError("text after the value");
  return {};
}

// Applied at each level, it spells out the way to the fault: cannot read "a": cannot read "b":
// expected string, got number.
Error keyError(std::string_view key, const Error& inner) {
  std::string message = "cannot read \"";
  message += key;
  message += "\": ";
  message += inner.message;
  return Error{std::move(message), inner.code};
}

// Returns the index of `key` in `names`, or names.size() when there is none, which the caller must
// check before indexing. `hint` is a guess tried first, which spares the search when keys come in
// the expected order; a wrong or too large one does no harm.
std::size_t fieldIndex(std::span<const std::string_view> names, std::string_view key,
                       std::size_t hint) {
  if (hint < names.size() && names[hint] == key) return hint;
  // All exact matches are tried before case is ignored: with the names "ID" and "id", the key "id"
  // finds the second, while "Id" finds the first.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (equalsIgnoringAsciiCase(names[i], key)) return i;
  }
  return names.size();
}

}  // namespace quillmere::json
