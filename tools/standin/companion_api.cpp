/*
 * Answers the companion's calls by checking the request and handing the checked values to Store,
 * which holds the state they share. Apart from the claim, which hands out the token, each endpoint
 * authorizes before it parses, so a refused token is reported even when the body is malformed too.
 * Errors from the store or a parser pass through unchanged, and a call reaches the store's changes
 * only after its own checks succeed.
 */
#include "companion_api.hpp"

#include <vector>

namespace quillmere::standin {
namespace {

// The refusal text in batchFiles spells out this number, so change both together.
constexpr std::size_t kBatchLimit = 500;

// The integer under `key`, which must be present and not negative.
std::optional<std::int64_t> count(json::Object obj, std::string_view key) {
  auto e = json::find(obj, key);
  std::int64_t value = -1;
  // A missing key, a null and an unreadable value all give nullopt, while 0 passes, so a scan of
  // nothing can still begin.
  if (!e || e->is_null() || !json::read(*e, value)) return std::nullopt;
  if (value < 0) return std::nullopt;
  return value;
}

// All or nothing: the first bad record refuses the whole batch, before scan passes anything to the
// store.
Outcome<std::vector<UploadedFile>> batchFiles(json::Object obj) {
  auto files = json::find(obj, "files");
  simdjson::dom::array array;
  if (!files || files->get_array().get(array) != simdjson::SUCCESS)
    return refuse(400, "A batch needs a list of files.");
  if (array.size() > kBatchLimit) return refuse(400, "A batch holds at most 500 files.");
  std::vector<UploadedFile> out;
  for (json::Element item : array) {
    simdjson::dom::object record;
    if (item.get_object().get(record) != simdjson::SUCCESS)
      return refuse(400, "Every file of a batch must be a record.");
    UploadedFile f;
    auto read = json::Fields(record)
                    .field("ref", f.Ref)
                    .field("title", f.Title)
                    .field("artist", f.Artist)
                    .field("album", f.Album)
                    .status();
    // Only the reference must be non-empty; a file with an empty title, artist or album is
    // accepted.
    if (!read || f.Ref.empty()) return refuse(400, "Every file of a batch needs a reference.");
    // Serializes the whole record again, so fields not read above are kept, though the request's
    // whitespace is not.
    f.Json = simdjson::to_string(item);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

Reply claim(Store& store, const Call& call) {
  constexpr const char* invalid = "Invalid pairing request.";
  // The parser owns the memory that obj points into, so it must be declared first and outlive it.
  simdjson::dom::parser parser;
  auto obj = parseObject(parser, call.body, invalid);
  if (!obj) return std::unexpected(obj.error());
  std::string code, deviceId;
  if (!json::Fields(*obj).field("code", code).field("deviceId", deviceId).status() ||
      deviceId.empty())
    return refuse(400, invalid);
  auto credential = store.claim(code, deviceId);
  if (!credential) return std::unexpected(credential.error());
  return jsonText([&](json::Writer& w) {
    w.beginObject();
    w.key("accountId");
    w.value(credential->AccountID);
    w.key("token");
    w.value(credential->Token);
    w.key("browserSecret");
    w.value(credential->BrowserSecret);
    w.endObject();
  });
}

Reply disconnect(Store& store, const Call& call) {
  auto caller = store.authorize(call.authorization);
  if (!caller) return std::unexpected(caller.error());
  // The body is not looked at; the token to revoke comes from the authorized caller.
  store.revokeToken(caller->Token);
  return std::string("{}");
}

Reply scan(Store& store, const Call& call) {
  auto caller = store.authorize(call.authorization);
  if (!caller) return std::unexpected(caller.error());
  simdjson::dom::parser parser;
  auto obj = parseObject(parser, call.body, "Invalid scan request.");
  if (!obj) return std::unexpected(obj.error());
  std::string action, scanId;
  if (!json::Fields(*obj).field("action", action).field("scanId", scanId).status())
    return refuse(400, "Invalid scan request.");
  if (scanId.empty()) return refuse(400, "A scan needs an ID.");

  // Each branch below either assigns this or returns, so the check after them covers all three
  // actions.
  Outcome<void> done;
  if (action == "begin") {
    // The counts are required for "begin" alone; the other actions ignore them.
    auto total = count(*obj, "total");
    auto folders = count(*obj, "folderCount");
    auto issues = count(*obj, "issues");
    if (!total || !folders || !issues) return refuse(400, "Invalid scan summary.");
    done = store.beginScan(*caller, scanId, ScanSummary{*total, *folders, *issues});
  } else if (action == "batch") {
    auto files = batchFiles(*obj);
    if (!files) return std::unexpected(files.error());
    done = store.addBatch(*caller, scanId, std::move(*files));
  } else if (action == "complete") {
    done = store.completeScan(*caller, scanId);
  } else {
    return refuse(400, "Unknown scan action.");
  }
  if (!done) return std::unexpected(done.error());
  return std::string("{}");
}

Reply matching(Store& store, const Call& call) {
  auto caller = store.authorize(call.authorization);
  if (!caller) return std::unexpected(caller.error());
  simdjson::dom::parser parser;
  auto obj = parseObject(parser, call.body, "Invalid matching request.");
  if (!obj) return std::unexpected(obj.error());
  std::string scanId;
  if (!json::Fields(*obj).field("scanId", scanId).status())
    return refuse(400, "Invalid matching request.");
  return store.pollMatching(*caller, scanId);
}

Reply heartbeat(Store& store, const Call& call) {
  constexpr const char* invalid = "Invalid heartbeat.";
  auto caller = store.authorize(call.authorization);
  if (!caller) return std::unexpected(caller.error());
  simdjson::dom::parser parser;
  auto obj = parseObject(parser, call.body, invalid);
  if (!obj) return std::unexpected(obj.error());
  std::string version, platform, architecture;
  if (!json::Fields(*obj)
           .field("version", version)
           .field("platform", platform)
           .field("architecture", architecture)
           .status() ||
      version.empty() || platform.empty() || architecture.empty())
    return refuse(400, invalid);
  // The task must be present and an object, but its contents are not checked here.
  auto task = json::find(*obj, "task");
  if (!task || !task->is_object()) return refuse(400, invalid);

  // The store gets the body as it was sent, not the fields read above, so this must stay after the
  // checks.
  auto notifications = store.recordHeartbeat(*caller, call.body);
  return jsonText([&](json::Writer& w) {
    w.beginObject();
    // Tests whether a preference is present, not its value: a stored false is written as false,
    // and no preference gives {}.
    if (notifications) {
      w.key("notifications");
      w.value(*notifications);
    }
    w.endObject();
  });
}

}  // namespace quillmere::standin
