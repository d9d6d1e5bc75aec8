// The two reply forms of every handler: JSON and the plain-text error.
#pragma once

#include <string_view>

#include "http/response.hpp"
#include "util/json_writer.hpp"

namespace quillmere::http {

// Plain-text error: drops any Content-Length, sets the text content type and "nosniff",
// the status, and the message plus a newline as body. Earlier headers stay.
void writeError(Response& res, std::string_view message, unsigned status);

// JSON reply: content type, compact JSON produced by `encode` plus a newline; the status is
// kept if the handler set one.
template <class Encode>
void writeJSON(Response& res, Encode&& encode) {
  res.set("Content-Type", "application/json; charset=utf-8");
  res.stream.reset();
  res.body.clear();
  json::Writer w(res.body);
  encode(w);
  res.body.push_back('\n');
  res.logSendFailure = true;
}

// JSON reply too large to build whole: `produce` hands the compact JSON to its sink in pieces
// and is run twice, once here to learn the length and once while sending (HEAD: not at all).
// The bytes sent are those of writeJSON with the same encoding, final newline included.
void writeJSONStream(Response& res, std::function<Status(const ByteSink&)> produce);

}  // namespace quillmere::http
