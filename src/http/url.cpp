/*
 * Splits request-targets and query strings, and normalises paths. Splitting is done on the raw
 * text and decoding comes after, so an escaped "?", "&" or "=" stays part of the value it belongs
 * to. The path cleaner does not decode at all: "%2F" and "%2e" are ordinary text to it.
 */
#include "http/url.hpp"

#include <vector>

namespace quillmere::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, the
      // letter "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A ".." with nothing left to remove is dropped, so the result cannot climb above the root:
// "/a/../../b/" becomes "/b/". The result starts with "/" even when the input does not.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::optional<Target> parseTarget(std::string_view target) {
  std::string_view rest = target;
  Target t;
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    size_t slash = rest.find_first_of("/?");
    t.authority = std::string(rest.substr(0, slash));
    if (t.authority.empty()) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.starts_with('?')) return std::nullopt;
  } else if (!rest.starts_with('/')) {
    return std::nullopt;
  }
  size_t q = rest.find('?');
  t.escapedPath = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.rawQuery = std::string(rest.substr(q + 1));
  auto decoded = percentDecode(t.escapedPath);
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  return t;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // The ";" test covers the whole pair, so "a=1;2" is skipped just as "a;b=1" is.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    // A key without "=" counts as present with an empty value.
    auto v = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                           true);
    // A value that does not decode does not end the search; a later pair with the same key can
    // still answer.
    if (v) return v;
  }
  return std::nullopt;
}

}  // namespace quillmere::http
