// Serves an open regular file as static content under the range and conditional rules of
// RFC 9110: 200, 206 (one range, or multipart/byteranges), 304, 412 or 416. The modification
// time is the only validator. The body is left to the connection to send from the file.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "util/unique_fd.hpp"

namespace quillmere::http {

struct StaticFile {
  UniqueFd fd;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;  // whole seconds since 1970, UTC
  std::string_view contentType;
};

// Fills `res` for `req` (GET or HEAD). Headers the handler set before (Cache-Control) stay.
void serveFile(const Request& req, Response& res, StaticFile file);

}  // namespace quillmere::http
