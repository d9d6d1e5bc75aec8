#include "web/health.hpp"

#include "core/state_codec.hpp"
#include "http/reply.hpp"
#include "platform/system_info.hpp"
#include "util/json_writer.hpp"

namespace quillmere::web {
namespace {

// The reply's JSON object, from the parts of the record it shows.
void writeHealth(json::Writer& w, const config& c, const accountPart& account,
                 const libraryPart& library, const std::string& deviceName) {
  // Keys in sorted order.
  w.beginObject();
  w.key("accountId");
  w.value(account.credentials.AccountID);
  w.key("activity");
  w.beginArray();
  for (const auto& a : library.state.Activity) encode(w, a);
  w.endArray();
  w.key("architecture");
  w.value(architectureName());
  w.key("canImportFiles");
  w.value(true);
  w.key("deviceId");
  w.value(c.DeviceID);
  w.key("deviceName");
  w.value(deviceName);
  w.key("folderCount");
  w.value(static_cast<std::int64_t>(c.Folders.size()));
  w.key("folderNames");
  w.beginArray();
  for (const auto& f : c.Folders) w.value(folderName(f));
  w.endArray();
  w.key("folders");
  w.beginArray();
  for (const auto& f : c.Folders) {
    w.beginObject();
    w.key("ref");
    w.value(folderReference(c.DeviceID, f));
    w.key("name");
    w.value(folderName(f));
    w.endObject();
  }
  w.endArray();
  w.key("notifications");
  w.value(c.Notifications);
  w.key("paired");
  w.value(account.credentials.AccountID > 0);
  w.key("platform");
  w.value(platformName());
  w.key("requiresPairing");
  w.value(c.RequirePairing);
  w.key("task");
  encode(w, library.state.Task);
  w.key("version");
  w.value(kVersion);
  w.endObject();
}

}  // namespace

void health(server& s, http::Request&, http::Response& res) {
  std::string deviceName = hostName();
  // The reply is encoded under `mu` so that it shows one consistent moment, and sent after
  // `mu` is released so that a slow client holds up nobody else.
  MutexLock lock(s.mu);
  // writeJSON runs the encoder at once, within the lock above; the check cannot follow a held
  // lock into a lambda.
  http::writeJSON(res, [&](json::Writer& w) NO_THREAD_SAFETY_ANALYSIS {
    writeHealth(w, s.config, s.account, s.library, deviceName);
  });
}

}  // namespace quillmere::web
