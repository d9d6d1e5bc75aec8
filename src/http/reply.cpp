#include "http/reply.hpp"

namespace quillmere::http {

void writeError(Response& res, std::string_view message, unsigned status) {
  res.headers.erase("Content-Length");
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.stream.reset();
  res.body.assign(message);
  res.body.push_back('\n');
  res.logSendFailure = false;
}

void writeJSONStream(Response& res, std::function<Status(const ByteSink&)> produce) {
  std::uint64_t length = 0;
  // Only the length is wanted here: a producer that fails fails again when the body is sent,
  // and that failure is logged ("response error") with the reply cut short.
  static_cast<void>(produce([&](std::string_view piece) -> Status {
    length += piece.size();
    return {};
  }));
  res.set("Content-Type", "application/json; charset=utf-8");
  res.body.clear();
  res.stream =
      StreamedBody{length + 1, [produce = std::move(produce)](const ByteSink& sink) -> Status {
                     if (auto sent = produce(sink); !sent) return sent;
                     return sink("\n");
                   }};
  res.logSendFailure = true;
}

}  // namespace quillmere::http
