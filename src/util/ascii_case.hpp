// Comparing protocol text (JSON keys, header names, tokens) without regard to ASCII case.
// Bytes outside A-Z compare as they are, whatever the locale. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmere {

inline char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

}  // namespace quillmere
