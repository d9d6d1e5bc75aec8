// Routes "METHOD /literal/{name}" patterns to handlers. Each {name} matches one whole,
// non-empty path segment, handed to the handler decoded. GET routes also answer HEAD.
// Unknown paths get 404 "404 page not found"; a known path under another method gets 405
// with "Allow"; a path not in clean form gets a 301 to its clean form, query kept. Each route
// bounds its request body (BodyLimits): a body declared larger than the route takes is
// refused with 413 and the route's text before its handler runs, unless the handler applies
// the limits itself.
// Built once, then read-only: safe to use from many connections at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere::http {

using Handler = std::function<void(Request&, Response&)>;

class Router {
 public:
  // `route` is "METHOD /pattern", e.g. "GET /audio/{ref}".
  void add(std::string_view route, Handler handler, BodyLimits body = {});
  void serve(Request& req, Response& res) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
    BodyLimits body;
  };
  // Matches the decoded segments; fills `params` on success.
  static bool matches(const Route& r, const std::vector<std::string>& segments,
                      std::map<std::string, std::string, std::less<>>& params);

  std::vector<Route> routes_;
};

}  // namespace quillmere::http
