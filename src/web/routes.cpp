/*
 * Builds the request handler of the loopback interface: a table of routes with a gate in front. A
 * request passes the host check, the origin check, the preflight answer and the session check in
 * that order, and the first one that replies ends it. Only then does the router pick a handler,
 * which works on the one shared server record.
 */
#include "web/routes.hpp"

#include <memory>

#include "account/session.hpp"
#include "http/reply.hpp"
#include "web/folder_routes.hpp"
#include "web/health.hpp"
#include "web/import_file.hpp"
#include "web/media_routes.hpp"
#include "web/pair.hpp"
#include "web/status_routes.hpp"

namespace quillmere {

void gate(server& s, const http::Router& next, http::Request& req, http::Response& res) {
  std::string_view host = req.header("Host");
  // The prefix "localhost:" is ten characters long, so "localhost:8080" leaves "8080" to compare.
  // substr runs only once the prefix has matched, so its offset is never past the end.
  const bool byName = host.starts_with("localhost:") && host.substr(10) == kListenPortText;
  if (host != kListenAddress && !byName) {
    http::writeError(res, "invalid host", 403);
    return;
  }
  auto origin = req.headers.find("Origin");
  // A request with no Origin header is refused too, even for /health.
  if (origin == req.headers.end() || origin->value() != s.origin) {
    http::writeError(res, "invalid origin", 403);
    return;
  }
  // Set before the later refusals, so that the page can read the 401 as well as the handlers'
  // replies.
  res.set("Access-Control-Allow-Origin", s.origin);
  res.set("Vary", "Origin");
  if (req.header("Access-Control-Request-Private-Network") == "true")
    res.set("Access-Control-Allow-Private-Network", "true");
  // Must come before the session check: a browser's preflight names the session header but does
  // not carry its value.
  if (req.method == "OPTIONS") {
    res.set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    res.set("Access-Control-Allow-Headers", "Content-Type, X-Quillmere-Session");
    // Without it Chromium preflights again every few seconds, doubling a polling page's calls.
    res.set("Access-Control-Max-Age", "600");
    res.status = 204;
    return;
  }
  if (req.path != "/health" && req.path != "/pair" && !sessionAllowed(s, req)) {
    http::writeError(res, "Connect this computer to your account again.", 401);
    return;
  }
  // Set before the handler runs, which may choose its own value, as serveArtwork does.
  res.set("Cache-Control", "private, no-store");
  next.serve(req, res);
}

http::Handler handler(server& s) {
  auto router = std::make_shared<http::Router>();
  router->add("GET /health", [&s](http::Request& q, http::Response& r) { web::health(s, q, r); });
  router->add("POST /pair", [&s](http::Request& q, http::Response& r) { pair(s, q, r); });
  router->add("POST /rescan", [&s](http::Request& q, http::Response& r) { web::rescan(s, q, r); });
  router->add("POST /notifications",
              [&s](http::Request& q, http::Response& r) { web::notificationSettings(s, q, r); });
  router->add("POST /folders/pick",
              [&s](http::Request& q, http::Response& r) { web::pickMusicFolder(s, q, r); });
  // The import takes a large upload under limits of its own, which it applies after its checks
  // of the head; every other route takes a small JSON body, or none, under the router's
  // default limits.
  router->add(
      "POST /files/import",
      [&s](http::Request& q, http::Response& r) { web::importMusicFile(s, q, r); },
      web::importBodyLimits());
  router->add("DELETE /folders/{index}",
              [&s](http::Request& q, http::Response& r) { web::removeFolder(s, q, r); });
  router->add("GET /inventory",
              [&s](http::Request& q, http::Response& r) { web::inventory(s, q, r); });
  router->add("GET /audio/{ref}",
              [&s](http::Request& q, http::Response& r) { web::serveAudio(s, q, r); });
  router->add("GET /art/{ref}",
              [&s](http::Request& q, http::Response& r) { web::serveArtwork(s, q, r); });
  // The shared pointer keeps the route table alive as long as the handler; `s` is held by
  // reference and must outlive it.
  return [&s, router](http::Request& req, http::Response& res) { gate(s, *router, req, res); };
}

}  // namespace quillmere
