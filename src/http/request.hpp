// One HTTP request as a handler sees it: method, decoded path, query, headers, the values of
// the route's {name} segments, and a pull-style body that is read only when asked for.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quillmere::http {

// What a route takes in as a request body. A declared size beyond `maxBytes` (a
// Content-Length, or a chunk larger than what is left) is refused with 413 and `tooLarge`
// before anything more is read; a read that receives nothing for `stall` ends the body, and the
// connection answers 408 and closes.
struct BodyLimits {
  std::uint64_t maxBytes = 64 * 1024;
  std::chrono::milliseconds stall{5000};
  std::string tooLarge = "Request body too large";
  // The handler applies the limits itself (BodySource::limit), once its checks of the request's
  // head have passed, so that those decide before the body's size does; the router leaves the
  // body alone.
  bool appliedByHandler = false;
};

// The request body, read on demand. `read` returns 0 at the end of the body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<std::size_t> read(std::span<char> into) = 0;
  // Sets the limits for the reads that follow; fails when the declared length already exceeds
  // them. Bodies that cannot tell their length ahead accept any limit.
  virtual Status limit(const BodyLimits&) { return {}; }
};

struct Request {
  std::string method;
  std::string target;       // as sent
  std::string escapedPath;  // path as sent, without the query
  std::string path;         // decoded path
  std::string rawQuery;
  boost::beast::http::fields headers;
  std::map<std::string, std::string, std::less<>> params;  // {name} segments of the route
  BodySource* body = nullptr;

  // The first value of a header, empty when absent.
  std::string_view header(std::string_view name) const;
  std::string_view param(std::string_view name) const;
};

// Reads up to `limit` bytes of the body; `truncated` tells whether more followed.
struct BodyPrefix {
  std::string bytes;
  bool truncated = false;
};
Result<BodyPrefix> readBodyPrefix(Request& req, std::size_t limit);

}  // namespace quillmere::http
