#include "http/request.hpp"

#include <algorithm>

namespace quillmere::http {

std::string_view Request::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view() : std::string_view(it->value());
}

std::string_view Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

Result<BodyPrefix> readBodyPrefix(Request& req, std::size_t limit) {
  BodyPrefix out;
  if (req.body == nullptr) return out;
  // The buffer grows with what arrives, up to one byte past the limit: a body of a few bytes
  // costs a few kilobytes, whatever the limit.
  constexpr std::size_t kFirstBuffer = 16 * 1024;
  std::size_t have = 0;
  for (;;) {
    if (have == out.bytes.size()) {
      if (have > limit) break;
      out.bytes.resize(std::min(limit + 1, std::max(kFirstBuffer, 2 * have)));
    }
    auto n = req.body->read(std::span(out.bytes).subspan(have));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    have += *n;
  }
  out.truncated = have > limit;
  out.bytes.resize(std::min(have, limit));
  return out;
}

}  // namespace quillmere::http
