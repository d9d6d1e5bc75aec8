/*
 * Writes the scan task and the activity line as JSON objects through the caller's writer, with
 * times as RFC 3339 text.
 */
#include "core/engine_state.hpp"

#include "util/json_writer.hpp"

namespace quillmere {

// Each field is written even when it is zero or empty, so the object has the same keys in every
// phase.
void encode(json::Writer& w, const scanTask& t) {
  w.beginObject();
  w.key("phase");
  w.value(t.Phase);
  w.key("message");
  w.value(t.Message);
  w.key("total");
  w.value(t.Total);
  w.key("processed");
  w.value(t.Processed);
  w.key("newFiles");
  w.value(t.NewFiles);
  w.key("issues");
  w.value(t.Issues);
  w.key("scanId");
  w.value(t.ScanID);
  w.key("lastScan");
  w.value(formatRfc3339(t.LastScan));
  w.key("lastSynced");
  w.value(formatRfc3339(t.LastSynced));
  w.endObject();
}

void encode(json::Writer& w, const activity& a) {
  w.beginObject();
  w.key("at");
  w.value(formatRfc3339(a.At));
  w.key("message");
  w.value(a.Message);
  w.endObject();
}

}  // namespace quillmere
