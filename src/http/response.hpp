// The reply a handler fills in; the connection sends it. Bodies are held in memory, except a
// streamed body, which is produced piece by piece while it is sent.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/file_write.hpp"

namespace quillmere::http {

// A body too large to hold whole. `Produce` hands exactly `Length` bytes to the sink, the
// same bytes every time it runs (HEAD sends only the length); it runs on the connection's
// thread after the handler has returned, so it may use only what it owns.
struct StreamedBody {
  std::uint64_t Length = 0;
  std::function<Status(const ByteSink&)> Produce;
};

struct Response {
  unsigned status = 200;
  boost::beast::http::fields headers;
  std::string body;
  // When set, sent instead of `body`.
  std::optional<StreamedBody> stream;
  // JSON replies log a failed send as "response error: ..."; other replies fail silently.
  bool logSendFailure = false;

  void set(std::string_view name, std::string_view value) { headers.set(name, value); }
};

}  // namespace quillmere::http
