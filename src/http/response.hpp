// The reply a handler fills in; the connection sends it. Bodies are held in memory, except a
// streamed body, produced piece by piece while it is sent, and a file body, sent from an
// open descriptor with sendfile(2) (`file`), never read whole.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/file_write.hpp"
#include "util/unique_fd.hpp"

namespace quillmere::http {

// A body too large to hold whole. `Produce` hands exactly `Length` bytes to the sink, the
// same bytes every time it runs (HEAD sends only the length); it runs on the connection's
// thread after the handler has returned, so it may use only what it owns.
struct StreamedBody {
  std::uint64_t Length = 0;
  std::function<Status(const ByteSink&)> Produce;
};

// Some text, then `length` bytes of the file from `offset`.
struct FilePiece {
  std::string text;
  std::int64_t offset = 0;
  std::int64_t length = 0;

  friend bool operator==(const FilePiece&, const FilePiece&) = default;
};

// A body read from `fd` as the client takes it; the descriptor closes with the reply.
struct FileBody {
  UniqueFd fd;
  std::vector<FilePiece> pieces;

  std::int64_t size() const {
    std::int64_t n = 0;
    for (const auto& p : pieces) n += static_cast<std::int64_t>(p.text.size()) + p.length;
    return n;
  }
};

struct Response {
  unsigned status = 200;
  boost::beast::http::fields headers;
  std::string body;
  // When set, sent instead of `body`.
  std::optional<StreamedBody> stream;
  std::optional<FileBody> file;  // when set, sent instead of `body`
  // JSON replies log a failed send as "response error: ..."; other replies fail silently.
  bool logSendFailure = false;

  void set(std::string_view name, std::string_view value) { headers.set(name, value); }
};

}  // namespace quillmere::http
