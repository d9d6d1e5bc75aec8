/*
 * Finds the handler for a request path, or answers with a redirect or an error. Route patterns and
 * request paths go through the same segment splitter, so the two can be compared piece by piece. A
 * request is checked for clean form first, then decoded segment by segment, then tried against the
 * routes in the order they were added. The first route that fits both path and method ends the
 * search; routes that fit only the path are remembered for the 405 reply.
 */
#include "http/router.hpp"

#include <algorithm>

#include "http/reply.hpp"
#include "http/url.hpp"

namespace quillmere::http {
namespace {

// The views point into `path`, so they last only as long as its text. The `<=` in the loop keeps a
// final empty segment: "/a/" gives "a" and "", which makes it a different route from "/a", and "/"
// gives one empty segment.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

void Router::add(std::string_view route, Handler handler, BodyLimits body) {
  size_t space = route.find(' ');
  Route r{std::string(route.substr(0, space)), {}, std::move(handler), std::move(body)};
  for (auto seg : splitSegments(route.substr(space + 1))) {
    // A bare "{}" has no name to store under, so it stays literal text.
    bool wild = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    r.segments.push_back({std::string(wild ? seg.substr(1, seg.size() - 2) : seg), wild});
  }
  routes_.push_back(std::move(r));
}

bool Router::matches(const Route& r, const std::vector<std::string>& segments,
                     std::map<std::string, std::string, std::less<>>& params) {
  if (r.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (r.segments[i].wildcard) {
      if (segments[i].empty()) return false;
    } else if (r.segments[i].text != segments[i]) {
      return false;
    }
  }
  // Parameters are written only once every segment has matched, so a failed match leaves `params`
  // untouched.
  for (size_t i = 0; i < segments.size(); ++i)
    if (r.segments[i].wildcard) params[r.segments[i].text] = segments[i];
  return true;
}

void Router::serve(Request& req, Response& res) const {
  std::string clean = cleanPath(req.escapedPath);
  if (clean != req.escapedPath) {
    std::string location = clean;
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    res.set("Location", location);
    res.status = 301;
    if (req.method == "GET" || req.method == "HEAD") {
      res.set("Content-Type", "text/html; charset=utf-8");
      res.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
    }
    return;
  }

  // Segments are matched decoded, so "/audio/a%2Fb" gives the one segment "a/b".
  std::vector<std::string> segments;
  for (auto raw : splitSegments(req.escapedPath)) {
    auto decoded = percentDecode(raw);
    // A segment with a malformed escape is matched as sent instead of failing the request.
    segments.push_back(decoded ? std::move(*decoded) : std::string(raw));
  }

  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    std::map<std::string, std::string, std::less<>> params;
    if (!matches(r, segments, params)) continue;
    if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
      req.params = std::move(params);
      if (req.body != nullptr && !r.body.appliedByHandler && !req.body->limit(r.body)) {
        writeError(res, r.body.tooLarge, 413);
        return;
      }
      r.handler(req, res);
      return;
    }
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.push_back("HEAD");
  }
  if (allowed.empty()) {
    writeError(res, "404 page not found", 404);
    return;
  }
  // Several patterns can fit one path, so a method may be listed twice. Sorting brings equal names
  // together, as std::unique drops only neighbours: GET, HEAD, GET becomes "GET, HEAD".
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  res.set("Allow", allow);
  writeError(res, "Method Not Allowed", 405);
}

}  // namespace quillmere::http
