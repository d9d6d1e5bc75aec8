#include "http/reply.hpp"

namespace quillmere::http {

void writeError(Response& res, std::string_view message, unsigned status) {
  res.headers.erase("Content-Length");
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body.assign(message);
  res.body.push_back('\n');
  res.logSendFailure = false;
}

}  // namespace quillmere::http
