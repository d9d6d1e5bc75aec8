#include "helpers_api.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "http/url.hpp"
#include "session_token.hpp"

namespace quillmere::standin {
namespace {

constexpr const char* kInvalid = "Invalid request.";
// queueReply compares paths exactly, so a trailing slash or a query makes a path unknown.
constexpr std::array kScriptablePaths = {"/companion/claim",     "/companion/disconnect",
                                         "/companion/scan",      "/companion/matching",
                                         "/companion/heartbeat", "/standin/songs"};

// Longest lifetimes the companion accepts are 310 s and 14410 s; these stay just inside.
constexpr std::int64_t kLibraryLifetime = 300;
constexpr std::int64_t kMediaLifetime = 14400;

}  // namespace

Reply issueCode(Store& store, const Call& call) {
  simdjson::dom::parser parser;
  // The last argument lets a blank body stand for {}, which asks for a code without naming an
  // account.
  auto obj = parseObject(parser, call.body, kInvalid, true);
  if (!obj) return std::unexpected(obj.error());
  // Stays empty for a missing or null accountId, which keeps "not given" distinct from an account
  // 0.
  std::optional<std::int64_t> accountId;
  if (auto e = json::find(*obj, "accountId"); e && !e->is_null()) {
    std::int64_t id = 0;
    if (!json::read(*e, id)) return refuse(400, kInvalid);
    accountId = id;
  }
  auto issued = store.issueCode(accountId);
  if (!issued) return std::unexpected(issued.error());
  return jsonText([&](json::Writer& w) {
    w.beginObject();
    w.key("code");
    w.value(issued->Code);
    w.key("accountId");
    w.value(issued->AccountID);
    w.endObject();
  });
}

Reply mintSession(Store& store, const Call& call, std::int64_t now) {
  simdjson::dom::parser parser;
  auto obj = parseObject(parser, call.body, kInvalid);
  if (!obj) return std::unexpected(obj.error());
  SessionClaims claims;
  // The default must be set before the fields are read, or it would overwrite the scope from the
  // body.
  claims.Scope = "library";
  std::int64_t ttl = 0;
  if (!json::Fields(*obj)
           .field("accountId", claims.AccountID)
           .field("deviceId", claims.DeviceID)
           .field("scope", claims.Scope)
           .field("fileRef", claims.FileRef)
           .field("expires", claims.Expires)
           .field("ttl", ttl)
           .status())
    return refuse(400, kInvalid);
  // A non-zero "expires" wins and "ttl" is then ignored. Otherwise the expiry counts from now: at
  // 1000, a ttl of 60 gives 1060, and no ttl gives 1300, or 15400 for the "media" scope. Any scope
  // other than "media" gets the library lifetime.
  if (claims.Expires == 0) {
    if (ttl == 0) ttl = claims.Scope == "media" ? kMediaLifetime : kLibraryLifetime;
    claims.Expires = now + ttl;
  }
  // The token is made with the secret the store holds for this account and device, so a pair the
  // store refuses gets no token.
  auto secret = store.browserSecret(claims.AccountID, claims.DeviceID);
  if (!secret) return std::unexpected(secret.error());
  std::string token = mintSessionToken(*secret, claims);
  return jsonText([&](json::Writer& w) {
    w.beginObject();
    w.key("token");
    w.value(token);
    w.key("expires");
    w.value(claims.Expires);
    w.endObject();
  });
}

Reply setPreference(Store& store, const Call& call) {
  simdjson::dom::parser parser;
  auto obj = parseObject(parser, call.body, kInvalid);
  if (!obj) return std::unexpected(obj.error());
  std::int64_t accountId = 0;
  // The initial 0 fails this check as well, so a body that leaves accountId at 0 is refused.
  if (!json::Fields(*obj).field("accountId", accountId).status() || accountId <= 0)
    return refuse(400, kInvalid);
  // Three cases reach the store: true, false, and empty for a missing or null value.
  std::optional<bool> notifications;
  if (auto e = json::find(*obj, "notifications"); e && !e->is_null()) {
    bool on = false;
    if (!json::read(*e, on)) return refuse(400, kInvalid);
    notifications = on;
  }
  store.setPreference(accountId, notifications);
  return std::string("{}");
}

Reply revokeDevice(Store& store, const Call& call) {
  simdjson::dom::parser parser;
  auto obj = parseObject(parser, call.body, kInvalid);
  if (!obj) return std::unexpected(obj.error());
  std::int64_t accountId = 0;
  std::string deviceId;
  if (!json::Fields(*obj).field("accountId", accountId).field("deviceId", deviceId).status())
    return refuse(400, kInvalid);
  // No range check comes first: an accountId of 0 or an empty deviceId is passed on, and the reply
  // gives the count the store returns.
  std::int64_t revoked = store.revokeDevice(accountId, deviceId);
  return jsonText([&](json::Writer& w) {
    w.beginObject();
    w.key("revoked");
    w.value(revoked);
    w.endObject();
  });
}

Reply state(const Store& store, const Call&) {
  return jsonText([&](json::Writer& w) { store.writeState(w); });
}

Reply requests(const Store& store, const Call& call) {
  std::int64_t after = 0;
  if (auto text = http::queryValue(call.rawQuery, "after")) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), after);
    // The number must fill the whole value: "12x" stops early and an empty text has no digits, so
    // both are refused. Without "after" the value stays 0.
    if (ec != std::errc() || end != text->data() + text->size()) return refuse(400, kInvalid);
  }
  return jsonText([&](json::Writer& w) { store.writeRequests(w, after); });
}

Reply songStates(const Store& store, const Call& call) {
  std::int64_t accountId = 0;
  auto text = http::queryValue(call.rawQuery, "accountId");
  if (!text) return refuse(400, kInvalid);
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), accountId);
  if (ec != std::errc() || end != text->data() + text->size()) return refuse(400, kInvalid);
  // Unlike in requests, a missing cursor is passed on as empty and not as 0.
  std::optional<std::int64_t> after;
  if (auto cursor = http::queryValue(call.rawQuery, "after")) {
    std::int64_t value = 0;
    auto [cursorEnd, cursorEc] =
        std::from_chars(cursor->data(), cursor->data() + cursor->size(), value);
    if (cursorEc != std::errc() || cursorEnd != cursor->data() + cursor->size())
      return refuse(400, kInvalid);
    after = value;
  }
  return jsonText([&](json::Writer& w) { store.writeSongStates(w, accountId, after); });
}

Reply scanFiles(const Store& store, const Call& call) {
  auto it = call.params.find("scanId");
  // A route without the parameter looks up an empty ID instead of failing here.
  auto files = store.scanFilesJson(it == call.params.end() ? "" : it->second);
  if (!files) return refuse(404, "This scan is not known.");
  return *files;
}

// Everything is checked before the push at the end, so a refused call leaves the script as it was.
Reply queueReply(Script& script, const Call& call) {
  simdjson::dom::parser parser;
  auto obj = parseObject(parser, call.body, kInvalid);
  if (!obj) return std::unexpected(obj.error());
  std::string path;
  std::int64_t status = 0, delayMs = 0;
  ScriptedReply reply;
  if (!json::Fields(*obj)
           .field("path", path)
           .field("status", status)
           .field("delayMs", delayMs)
           .field("hold", reply.Hold)
           .field("contentType", reply.ContentType)
           .status())
    return refuse(400, kInvalid);
  if (std::find(kScriptablePaths.begin(), kScriptablePaths.end(), path) == kScriptablePaths.end())
    return refuse(400, "Only the companion endpoints and the song states can be scripted.");
  // 0 means that no status was given; otherwise 100 to 599 are accepted, both ends included.
  if (status != 0 && (status < 100 || status > 599)) return refuse(400, "Invalid status.");
  if (delayMs < 0) return refuse(400, "Invalid delay.");
  // Handles both optional texts alike. Missing or null leaves the target unset, while an empty
  // string sets it and so counts as a body below.
  for (auto [key, target] : {std::pair{"error", &reply.Error}, std::pair{"body", &reply.Body}}) {
    auto e = json::find(*obj, key);
    if (!e || e->is_null()) continue;
    std::string text;
    if (!json::read(*e, text)) return refuse(400, kInvalid);
    *target = std::move(text);
  }
  if (status != 0) reply.Status = static_cast<unsigned>(status);
  // A reply with only a delay or a hold is allowed without a status; one with an error or body
  // text is not.
  if (!reply.Status && (reply.Error || reply.Body))
    return refuse(400, "A scripted reply with a body needs a status.");
  reply.Delay = std::chrono::milliseconds(delayMs);
  script.push(path, std::move(reply));
  return std::string("{}");
}

Reply clearScript(Script& script, const Call&) {
  script.clear();
  return std::string("{}");
}

Reply releaseHeld(Script& script, const Call&) {
  // The reply holds just a number, so it needs no escaping and is put together by hand.
  return "{\"released\":" + std::to_string(script.release()) + "}";
}

Reply heldCalls(Script& script, const Call&) {
  return "{\"held\":" + std::to_string(script.held()) + "}";
}

}  // namespace quillmere::standin
