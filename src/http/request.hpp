// One HTTP request as a handler sees it: method, decoded path, query, headers, the values of
// the route's {name} segments, and a pull-style body that is read only when asked for.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quillmere::http {

// The request body, read on demand. `read` returns 0 at the end of the body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<std::size_t> read(std::span<char> into) = 0;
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
