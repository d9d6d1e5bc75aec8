/*
 * Accepts or refuses a web origin by cutting the text into scheme, authority and path and then the
 * authority into host and port, returning at the first part that breaks a rule. The scheme is
 * judged last, because the rule for http depends on the host and port. A single trailing slash is
 * accepted, and trimTrailingSlashes gives the form without it.
 */
#include "app/origin.hpp"

#include <algorithm>
#include <cctype>

#include "util/ascii_case.hpp"

namespace quillmere {
namespace {

// True for empty text, which is how an origin without a port passes the port check.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool validOrigin(std::string_view origin) {
  if (std::any_of(origin.begin(), origin.end(), [](char c) {
        // Without the cast, bytes above 0x7f would be negative where char is signed and would
        // count as control characters.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
      }))
    return false;
  // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  size_t colon = origin.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(origin[0])))
    return false;
  std::string_view scheme = origin.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return false;
  std::string_view rest = origin.substr(colon + 1);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  if (!rest.starts_with("//")) return false;  // no authority, so no host
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!path.empty() && path != "/") return false;
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the host: "[::1]:8443" gives host "[::1]" and port "8443".
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    // A colon left in the host means an IPv6 address without brackets, where host and port cannot
    // be told apart.
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (!allDigits(port)) return false;
  if (host.empty()) return false;

  if (equalsIgnoringAsciiCase(scheme, "https")) return true;
  if (equalsIgnoringAsciiCase(scheme, "http")) return host == "127.0.0.1" && !port.empty();
  return false;
}

std::string trimTrailingSlashes(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin);
}

}  // namespace quillmere
