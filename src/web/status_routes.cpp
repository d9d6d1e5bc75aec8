#include "web/status_routes.hpp"

#include "core/state_codec.hpp"
#include "core/status.hpp"
#include "http/reply.hpp"
#include "library/scan_engine.hpp"
#include "util/json_prefix.hpp"
#include "util/json_reader.hpp"

namespace quillmere::web {

void inventory(server& s, http::Request&, http::Response& res) {
  bool started;
  {
    MutexLock lock(s.mu);
    started = s.background.started;
  }
  // Without the workers nothing else keeps the inventory current.
  if (!started) scanNow(s, ScanReason::Manual);
  std::shared_ptr<const quillmere::inventory> snapshot;
  {
    MutexLock lock(s.mu);
    snapshot = s.library.state.Snapshot;
  }
  // Encoded from the immutable snapshot without `mu`, and sent in pieces while it is encoded:
  // a large library's reply is never held whole in memory.
  http::writeJSONStream(res, [snapshot = std::move(snapshot)](const ByteSink& sink) {
    return encodeInventory(*snapshot, sink);
  });
}

void notificationSettings(server& s, http::Request& req, http::Response& res) {
  auto body = http::readBodyPrefix(req, 1000);
  bool enabled = false;
  bool valid = false;
  if (body) {
    if (auto value = json::firstValue(body->bytes)) {
      simdjson::dom::parser parser;
      if (auto doc = json::parse(parser, *value)) {
        if (auto obj = json::asObject(*doc)) {
          valid = !*obj || json::Fields(**obj).field("enabled", enabled).status().has_value();
        }
      }
    }
  }
  if (!valid) {
    http::writeError(res, "Invalid preferences", 400);
    return;
  }
  if (!setNotifications(s, enabled)) {
    http::writeError(res, "Preferences could not be saved", 500);
    return;
  }
  http::writeJSON(res, [&](json::Writer& w) {
    w.beginObject();
    w.key("enabled");
    w.value(enabled);
    w.endObject();
  });
}

void rescan(server& s, http::Request&, http::Response& res) {
  s.wake.offer(ScanReason::ManualRefresh);  // a request already waiting makes this one redundant
  http::writeJSON(res, [](json::Writer& w) {
    w.beginObject();
    w.key("queued");
    w.value(true);
    w.endObject();
  });
}

}  // namespace quillmere::web
