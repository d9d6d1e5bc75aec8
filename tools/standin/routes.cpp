/*
 * Binds each method and path to an endpoint and wraps it in the steps that endpoints share. The
 * request is read into a Call, the endpoint turns that into a Reply, and writeReply sends the
 * result or its refusal. Companion routes and the song list first take a queued reply from the
 * script when scripting is on, which may replace the endpoint's work; the other helpers do not ask
 * the script. Only companion routes write to the request log, and they do so last, so that the
 * status logged is the one sent.
 */
#include "routes.hpp"

#include <ctime>
#include <functional>

#include "call.hpp"
#include "companion_api.hpp"
#include "helpers_api.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace quillmere::standin {
namespace {

constexpr std::size_t kBodyLimit = 16 << 20;

using Endpoint = std::function<Reply(const Call&)>;

// Settles both body failures before a Call exists, so an endpoint never works on part of a body: a
// failed read gives 400, and a body cut at the limit gives 413.
Outcome<Call> readCall(http::Request& req) {
  auto body = http::readBodyPrefix(req, kBodyLimit);
  if (!body) return refuse(400, "The request body could not be read.");
  if (body->truncated) return refuse(413, "The request body is too large.");
  // A call kept in the request log keeps no more than its body.
  body->bytes.shrink_to_fit();
  return Call{.path = req.path,
              .authorization = std::string(req.header("Authorization")),
              .body = std::move(body->bytes),
              .rawQuery = req.rawQuery,
              .params = req.params};
}

// A refusal keeps the status the endpoint chose; a success goes out as 200, with a newline after
// the JSON.
void writeReply(http::Response& res, const Reply& reply) {
  if (!reply) {
    writeRefusal(res, reply.error());
    return;
  }
  res.status = 200;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.body = *reply + "\n";
}

// Answers with the scripted reply if it carries one; false when the real handler should run.
bool playScripted(Script& script, const ScriptedReply& scripted, http::Response& res) {
  // The delay runs before the hold, and a zero delay skips its wait. When stopping cuts either one
  // short, the call ends with 503 and the real handler does not run.
  if ((scripted.Delay.count() > 0 && !script.pause(scripted.Delay)) ||
      (scripted.Hold && !script.hold())) {
    writeRefusal(res, Refusal{503, "The stand-in is stopping."});
    return true;
  }
  // Without a status, any Error or Body in the entry is ignored: the waits are over and the real
  // handler takes the call.
  if (!scripted.Status) return false;
  // This status stands by itself when the entry has neither Body nor Error; nothing is then
  // written to the response body.
  res.status = *scripted.Status;
  if (scripted.Body) {
    res.set("Content-Type",
            scripted.ContentType.empty() ? "application/json" : scripted.ContentType);
    res.body = *scripted.Body;
  } else if (scripted.Error) {
    writeRefusal(res, Refusal{*scripted.Status, *scripted.Error});
  }
  return true;
}

http::Handler companionRoute(Service& service, Endpoint endpoint) {
  return [&service = service, endpoint = std::move(endpoint)](http::Request& req,
                                                              http::Response& res) {
    auto call = readCall(req);
    if (!call) {
      writeRefusal(res, call.error());
      // A request refused over its body is logged too, with an empty body. It returns before the
      // script is asked, so it uses up no queued reply.
      service.store.logRequest(req.path, std::string(req.header("Authorization")), "", res.status);
      return;
    }
    std::optional<ScriptedReply> scripted;
    // Taking an entry removes it from the queue, so one that only delays the call is used up as
    // well.
    if (service.scripted) scripted = service.script.next(call->path);
    if (!scripted || !playScripted(service.script, *scripted, res))
      writeReply(res, endpoint(*call));
    // The log takes over the call's strings, so this has to come after the endpoint, which still
    // reads them.
    service.store.logRequest(std::move(call->path), std::move(call->authorization),
                             std::move(call->body), res.status);
  };
}

// A helper whose replies tests may script, as the web app's view of a slow service.
http::Handler scriptedHelperRoute(Service& service, Endpoint endpoint) {
  return [&service = service, endpoint = std::move(endpoint)](http::Request& req,
                                                              http::Response& res) {
    auto call = readCall(req);
    if (!call) {
      writeRefusal(res, call.error());
      return;
    }
    std::optional<ScriptedReply> scripted;
    if (service.scripted) scripted = service.script.next(call->path);
    if (!scripted || !playScripted(service.script, *scripted, res))
      writeReply(res, endpoint(*call));
  };
}

http::Handler helperRoute(Endpoint endpoint) {
  return [endpoint = std::move(endpoint)](http::Request& req, http::Response& res) {
    auto call = readCall(req);
    // A failed read becomes a Reply of its own, so writeReply sends both kinds of refusal in the
    // same form.
    writeReply(res, call ? endpoint(*call) : Reply(std::unexpected(call.error())));
  };
}

}  // namespace

http::Router buildRouter(Service& service) {
  // Init-captures bind the store and script themselves, which outlive the router.
  Store& store = service.store;
  Script& script = service.script;
  http::Router router;
  // The router refuses at once what readCall would refuse after reading it.
  const http::BodyLimits limits{.maxBytes = kBodyLimit,
                                .tooLarge = "The request body is too large."};
  auto companion = [&](const char* route, Reply (*handler)(Store&, const Call&)) {
    router.add(
        route,
        companionRoute(service, [&s = store, handler](const Call& c) { return handler(s, c); }),
        limits);
  };
  companion("POST /companion/claim", claim);
  companion("POST /companion/disconnect", disconnect);
  companion("POST /companion/scan", scan);
  companion("POST /companion/matching", matching);
  companion("POST /companion/heartbeat", heartbeat);

  router.add("POST /standin/codes",
             helperRoute([&s = store](const Call& c) { return issueCode(s, c); }), limits);
  router.add("POST /standin/sessions", helperRoute([&s = store](const Call& c) {
               // The clock is read inside the lambda, for each request, not once when the router
               // is built.
               return mintSession(s, c, static_cast<std::int64_t>(std::time(nullptr)));
             }),
             limits);
  router.add("POST /standin/preference",
             helperRoute([&s = store](const Call& c) { return setPreference(s, c); }), limits);
  router.add("POST /standin/revoke",
             helperRoute([&s = store](const Call& c) { return revokeDevice(s, c); }), limits);
  router.add("GET /standin/state", helperRoute([&s = store](const Call& c) { return state(s, c); }),
             limits);
  router.add("GET /standin/requests",
             helperRoute([&s = store](const Call& c) { return requests(s, c); }), limits);
  router.add("GET /standin/songs",
             scriptedHelperRoute(service, [&s = store](const Call& c) { return songStates(s, c); }),
             limits);
  router.add("GET /standin/scans/{scanId}/files",
             helperRoute([&s = store](const Call& c) { return scanFiles(s, c); }), limits);
  // Without scripting these paths are not registered, and the routes above do not consult the
  // script either.
  if (service.scripted) {
    router.add("POST /standin/script",
               helperRoute([&s = script](const Call& c) { return queueReply(s, c); }), limits);
    router.add("DELETE /standin/script",
               helperRoute([&s = script](const Call& c) { return clearScript(s, c); }), limits);
    router.add("POST /standin/release",
               helperRoute([&s = script](const Call& c) { return releaseHeld(s, c); }), limits);
    router.add("GET /standin/held",
               helperRoute([&s = script](const Call& c) { return heldCalls(s, c); }), limits);
  }
  return router;
}

}  // namespace quillmere::standin
