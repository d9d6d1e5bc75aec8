/*
 * Writes a refusal as a complete reply: its status, then a JSON object with one key.
 */
#include "refusal.hpp"

#include "http/reply.hpp"

namespace quillmere::standin {

void writeRefusal(http::Response& res, const Refusal& refusal) {
  res.status = refusal.status;
  http::writeJSON(res, [&](json::Writer& w) {
    w.beginObject();
    w.key("error");
    w.value(refusal.error);
    w.endObject();
  });
}

}  // namespace quillmere::standin
