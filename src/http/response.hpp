// The reply a handler fills in; the connection sends it. Bodies are held in memory; a
// handler that streams a file sets `file` instead.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>

namespace quillmere::http {

struct Response {
  unsigned status = 200;
  boost::beast::http::fields headers;
  std::string body;
  // JSON replies log a failed send as "response error: ..."; other replies fail silently.
  bool logSendFailure = false;

  void set(std::string_view name, std::string_view value) { headers.set(name, value); }
};

}  // namespace quillmere::http
