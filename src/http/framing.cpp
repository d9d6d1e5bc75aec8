/*
 * Decides from a request's head whether it may be served and whether its connection stays open.
 * framingRefusal runs its checks in a fixed order and returns the status line of the first that
 * fails. The list fields are walked over all their lines and commas, so splitting a field does not
 * change the outcome. FoldWatch works on raw bytes instead, since a parsed value no longer shows
 * where a fold was.
 */
#include "http/framing.hpp"

#include <boost/beast/core/string.hpp>
#include <vector>

namespace quillmere::http {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kNotImplemented = "501 Not Implemented";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The codings of every Transfer-Encoding field, in order, as one list (empty elements dropped,
// as the list syntax allows).
std::vector<std::string_view> transferCodings(const bhttp::fields& headers) {
  // The views point into the values stored in headers, so they hold only while those fields stay
  // unchanged.
  std::vector<std::string_view> codings;
  auto [from, to] = headers.equal_range(bhttp::field::transfer_encoding);
  for (auto it = from; it != to; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view item = trim(value.substr(0, comma));
      if (!item.empty()) codings.push_back(item);
      // Without a comma the item was the rest of the value, and emptying value ends the loop.
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return codings;
}

std::string_view codingRefusal(const bhttp::fields& headers, unsigned version) {
  if (headers.find(bhttp::field::transfer_encoding) == headers.end()) return {};
  // HTTP/1.0 has no transfer codings: its framing cannot be trusted.
  if (version < 11) return kBadRequest;
  // A field that is present but holds only blanks and commas gives an empty list, which is
  // refused. "gzip, chunked" passes the next two checks and gets 501, while "chunked, gzip" fails
  // the first of them with 400.
  auto codings = transferCodings(headers);
  if (codings.empty() || !boost::beast::iequals(codings.back(), "chunked")) return kBadRequest;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    // "chunked" may be applied only once, and only last.
    if (boost::beast::iequals(codings[i], "chunked")) return kBadRequest;
  }
  // Every coding besides the final "chunked" would have to be decoded, and none is known.
  if (codings.size() > 1) return kNotImplemented;
  return {};
}

}  // namespace

std::string_view framingRefusal(const bhttp::fields& headers, unsigned version,
                                std::string_view authority) {
  if (auto refusal = codingRefusal(headers, version); !refusal.empty()) return refusal;
  if (headers.count(bhttp::field::host) > 1) return kBadRequest;
  if (!authority.empty()) {
    auto host = headers.find(bhttp::field::host);
    if (host == headers.end() || std::string_view(host->value()) != authority) return kBadRequest;
  }
  return {};
}

bool keepAliveRequested(const bhttp::fields& headers, unsigned version) {
  // Version is major times ten plus minor, so 11 is HTTP/1.1, which stays open by default.
  bool keepAlive = version >= 11;
  auto [from, to] = headers.equal_range(bhttp::field::connection);
  for (auto it = from; it != to; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view option = trim(value.substr(0, comma));
      // Returning at once lets "close" win in either order: "keep-alive, close" and "close,
      // keep-alive" both give false.
      if (boost::beast::iequals(option, "close")) return false;
      if (boost::beast::iequals(option, "keep-alive")) keepAlive = true;
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return keepAlive;
}

void FoldWatch::feed(std::string_view headBytes) {
  for (char c : headBytes) {
    // afterLineEnd_ outlives the call, so a fold is seen even when one piece ends in a line feed
    // and the next begins with a space. Each head byte must therefore be fed once and in order.
    // folded_ is never cleared.
    if (afterLineEnd_ && (c == ' ' || c == '\t')) folded_ = true;
    afterLineEnd_ = c == '\n';
  }
}

}  // namespace quillmere::http
