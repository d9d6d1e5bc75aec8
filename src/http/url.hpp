// Request-target handling: percent-decoding, the clean form of a path, query parameters.
// Pure functions, safe on any input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::http {

// Decodes %XX escapes (and '+' as space when `plusIsSpace`); nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

// The lexically clean form of an absolute path: doubled slashes, "." and ".." segments
// removed, a trailing slash kept (except that the root stays "/").
std::string cleanPath(std::string_view path);

struct Target {
  std::string escapedPath;  // as sent, e.g. "/audio/a%2Fb"
  std::string path;         // decoded, e.g. "/audio/a/b"
  std::string rawQuery;     // after '?', without it
  std::string authority;    // of an absolute-form target, e.g. "h:80"; empty in origin-form
};

// Splits an origin-form ("/p?q") or absolute-form ("http://h/p?q") request-target;
// nullopt when it is neither or its path does not decode.
std::optional<Target> parseTarget(std::string_view target);

// The first value of `key` in a raw query ("a=1&b=2"), decoded; pairs that do not decode, or
// whose key contains ';', are skipped.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace quillmere::http
