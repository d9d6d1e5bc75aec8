/*
 * Converts through the C library's calendar functions, in UTC both ways. Day and month names
 * follow the process's C locale, which must keep them English.
 */
#include "http/http_date.hpp"

#include <ctime>

namespace quillmere::http {

std::string formatHttpDate(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // strptime needs a terminated string; no valid date is anywhere near this long.
  if (text.empty() || text.size() > 63) return std::nullopt;
  char buf[64];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Each form starts from a zeroed tm, because a failed strptime may leave fields set.
    std::tm tm{};
    const char* end = ::strptime(buf, format, &tm);
    // Trailing characters reject this form, and the next is tried.
    if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace quillmere::http
