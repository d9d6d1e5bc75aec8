/*
 * Parses a header value into a lower-case type and a map of parameters. parseMediaType cuts the
 * text at the first semicolon, checks the part before it, then walks the rest with helpers that
 * take a string_view by reference and move it past what they consumed. Parameters with a star in
 * their name are set aside under the name before the star; stitch joins them once the whole text
 * is read, so their order in the header does not matter.
 */
#include "http/media_type.hpp"

#include <cctype>
#include <optional>

#include "util/ascii_case.hpp"

namespace quillmere::http {
namespace {

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// Bytes from 0x80 up are excluded, so a value holding them must be quoted. The characters *, ' and
// % are allowed, which lets an extended value such as utf-8''%41 be read as a token.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void skipSpace(std::string_view& v) {
  while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
}

// Takes the longest run of token characters off the front of `v`. An empty result means that `v`
// has not moved; the returned view points into the caller's text.
std::string_view consumeToken(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  auto token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// A token or a quoted string; nothing when neither is there. Inside quotes a backslash
// escapes only a tspecial: before anything else it is a literal backslash, as some browsers
// send Windows paths unescaped.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    auto token = consumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be there: for "%4" i + 2 equals the size, 2, and decoding fails, while
    // "%41" gives 4 * 16 + 1 = 65, an 'A'.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded-text
std::optional<std::string> decodeExtended(std::string_view v) {
  // Exactly two quotes are required. In utf-8''%41b they stand at 5 and 6 and the rest decodes to
  // "Ab"; a language between them is ignored.
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos || v.find('\'', second + 1) != std::string_view::npos)
    return std::nullopt;
  std::string charset = lower(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentDecode(v.substr(second + 1));
}

using Params = std::map<std::string, std::string, std::less<>>;

// Joins `name*`, or `name*0`, `name*1*`, … in order, into `out[name]`.
void stitch(const std::string& name, const Params& pieces, Params& out) {
  // The single form wins: when present, it hides the numbered pieces even if it does not decode,
  // and a plain parameter then keeps its value.
  if (auto single = pieces.find(name + "*"); single != pieces.end()) {
    if (auto decoded = decodeExtended(single->second)) out[name] = std::move(*decoded);
    return;
  }
  std::string joined;
  bool any = false;
  // Counts up to the first missing number, so pieces after a gap are dropped and nothing is stored
  // without piece 0. a*0=x with a*1*=%41 gives "xA".
  for (int n = 0;; ++n) {
    std::string plain = name + "*" + std::to_string(n);
    if (auto it = pieces.find(plain); it != pieces.end()) {
      joined += it->second;
      any = true;
      continue;
    }
    auto it = pieces.find(plain + "*");
    if (it == pieces.end()) break;
    any = true;
    // Only piece 0 carries the charset and language; later encoded pieces are bare percent-encoded
    // text.
    auto decoded = n == 0 ? decodeExtended(it->second) : percentDecode(it->second);
    if (decoded) joined += *decoded;
  }
  if (any) out[name] = std::move(joined);
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view text) {
  MediaType out;
  auto semi = text.find(';');
  std::string_view base = text.substr(0, semi);
  // Keeps the semicolon, so that each turn of the loop below starts at one.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  while (!base.empty() && isSpace(base.front())) base.remove_prefix(1);
  while (!base.empty() && isSpace(base.back())) base.remove_suffix(1);
  out.type = lower(base);
  {
    std::string_view t = out.type;
    // The subtype is optional, so "form-data" passes; "text/" and "text / plain" fail.
    if (consumeToken(t).empty()) return fail("mime: no media type");
    if (!t.empty()) {
      if (t.front() != '/') return fail("mime: expected slash after first token");
      t.remove_prefix(1);
      if (consumeToken(t).empty()) return fail("mime: expected token after slash");
      if (!t.empty()) return fail("mime: unexpected content after media subtype");
    }
  }

  std::map<std::string, Params, std::less<>> extended;
  while (true) {
    skipSpace(rest);
    if (rest.empty()) break;
    std::string_view before = rest;
    if (rest.front() != ';') return fail("mime: invalid media parameter");
    rest.remove_prefix(1);
    skipSpace(rest);
    std::string name = lower(consumeToken(rest));
    skipSpace(rest);
    std::optional<std::string> value;
    if (!name.empty() && !rest.empty() && rest.front() == '=') {
      rest.remove_prefix(1);
      skipSpace(rest);
      value = consumeValue(rest);
    }
    if (!value) {
      // A lone trailing semicolon is tolerated.
      std::string_view tail = before.substr(1);
      skipSpace(tail);
      if (tail.empty()) break;
      return fail("mime: invalid media parameter");
    }
    Params* into = &out.params;
    if (auto star = name.find('*'); star != std::string::npos)
      into = &extended[name.substr(0, star)];
    // Repeating a parameter with the same value is harmless. Names are compared with their star
    // suffix, so filename and filename* do not clash.
    if (auto it = into->find(name); it != into->end()) {
      if (it->second != *value) return fail("mime: duplicate parameter name");
      continue;
    }
    into->emplace(std::move(name), std::move(*value));
  }
  for (const auto& [name, pieces] : extended) stitch(name, pieces, out.params);
  return out;
}

}  // namespace quillmere::http
