#include "http/conditional.hpp"

#include "http/http_date.hpp"

namespace quillmere::http {
namespace {

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Length of the entity tag (W/"..." or "...") at the start of `s`, 0 when there is none.
std::size_t entityTagLength(std::string_view s) {
  std::size_t i = s.starts_with("W/") ? 2 : 0;
  if (s.size() < i + 2 || s[i] != '"') return 0;
  for (++i; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return 0;
  }
  return 0;
}

enum class ListMatch { star, tags };

// Walks a list of entity tags up to a "*", or to its end or the first thing that is not a
// tag. No tag can match, so only reaching "*" matters.
ListMatch scanTagList(std::string_view list) {
  while (true) {
    list = trimOws(list);
    if (list.empty()) return ListMatch::tags;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return ListMatch::star;
    std::size_t n = entityTagLength(list);
    if (n == 0) return ListMatch::tags;
    list.remove_prefix(n);
  }
}

}  // namespace

Precondition evaluatePreconditions(const Conditions& c, std::int64_t modifiedSeconds) {
  if (!trimOws(c.ifMatch).empty()) {
    if (scanTagList(c.ifMatch) != ListMatch::star) return Precondition::failed;
  } else if (auto since = parseHttpDate(trimOws(c.ifUnmodifiedSince))) {
    if (modifiedSeconds > *since) return Precondition::failed;
  }
  if (!trimOws(c.ifNoneMatch).empty()) {
    return scanTagList(c.ifNoneMatch) == ListMatch::star ? Precondition::notModified
                                                         : Precondition::proceed;
  }
  if (auto since = parseHttpDate(trimOws(c.ifModifiedSince))) {
    if (modifiedSeconds <= *since) return Precondition::notModified;
  }
  return Precondition::proceed;
}

bool rangeStillValid(std::string_view ifRange, std::int64_t modifiedSeconds) {
  ifRange = trimOws(ifRange);
  if (ifRange.empty()) return true;
  if (entityTagLength(ifRange) != 0) return false;
  auto date = parseHttpDate(ifRange);
  return date && *date == modifiedSeconds;
}

}  // namespace quillmere::http
