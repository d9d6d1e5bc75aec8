/*
 * Chooses the reply for an open file and describes its body as pieces of that file. Preconditions
 * are judged first; only a request that may proceed has its Range header planned, into the whole
 * file, one slice or a multipart list. The descriptor moves into the response last, so the early
 * 304, 412 and 416 replies carry no file.
 */
#include "http/static_content.hpp"

#include <fmt/format.h>

#include <array>

#include "http/byte_ranges.hpp"
#include "http/conditional.hpp"
#include "http/http_date.hpp"
#include "http/multipart_ranges.hpp"
#include "http/reply.hpp"
#include "util/crypto.hpp"

namespace quillmere::http {

void serveFile(const Request& req, Response& res, StaticFile file) {
  res.set("Last-Modified", formatHttpDate(file.modifiedSeconds));
  switch (evaluatePreconditions({req.header("If-Match"), req.header("If-Unmodified-Since"),
                                 req.header("If-None-Match"), req.header("If-Modified-Since")},
                                file.modifiedSeconds)) {
    case Precondition::failed:
      writeError(res, "Precondition Failed", 412);
      return;
    case Precondition::notModified:
      // A 304 has no body, so headers describing one that were set earlier must go.
      res.headers.erase("Content-Type");
      res.headers.erase("Content-Length");
      res.status = 304;
      return;
    case Precondition::proceed:
      break;
  }

  // A plan without ranges means the whole file, so when If-Range no longer holds, Range is ignored
  // and the reply is a 200.
  RangePlan plan;
  if (rangeStillValid(req.header("If-Range"), file.modifiedSeconds))
    plan = planRanges(req.header("Range"), file.size);
  if (plan.outcome == RangeOutcome::unsatisfiable) {
    res.set("Content-Range", fmt::format("bytes */{}", file.size));
    writeError(res, "Range Not Satisfiable", 416);
    return;
  }

  std::string boundary;
  if (plan.ranges.size() > 1) {
    std::array<std::uint8_t, 16> random{};
    if (crypto::randomBytes(random))
      boundary = crypto::hex(random);
    else
      plan = {};  // without a boundary that cannot occur in the data, send it whole
  }

  FileBody body{std::move(file.fd), {}};
  res.set("Accept-Ranges", "bytes");
  if (plan.ranges.empty()) {
    res.status = 200;
    res.set("Content-Type", file.contentType);
    body.pieces.push_back({"", 0, file.size});
  } else if (plan.ranges.size() == 1) {
    const auto& r = plan.ranges.front();
    res.status = 206;
    res.set("Content-Type", file.contentType);
    // The end position is inclusive: start 100 and length 50 give "bytes 100-149/" and then the
    // full size.
    res.set("Content-Range",
            fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, file.size));
    body.pieces.push_back({"", r.start, r.length});
  } else {
    res.status = 206;
    res.set("Content-Type", multipartContentType(boundary));
    body.pieces = multipartPieces(plan.ranges, file.contentType, file.size, boundary);
  }
  // Counted from the pieces, so multipart headers between the ranges are included.
  res.set("Content-Length", std::to_string(body.size()));
  res.body.clear();
  res.file = std::move(body);
}

}  // namespace quillmere::http
