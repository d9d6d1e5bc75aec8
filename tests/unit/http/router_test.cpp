/*
 * Feeds hand-built requests straight to a router, with no socket, and checks the response it
 * leaves behind. One table of routes serves the whole test, and its handlers answer with their own
 * name, so a body shows which route ran. Targets go through parseTarget first, so matching sees
 * the escaped and the decoded path as the parser splits them.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/url.hpp"

namespace quillmere::http {
namespace {

struct Routed {
  unsigned status;
  std::string body;
  std::string allow;
  std::string location;
};

// The target must be one that parseTarget accepts, as its result is used unchecked. A header the
// router did not set comes back as "", so the cases can write "" for "not sent".
Routed route(const Router& r, const std::string& method, const std::string& target) {
  Request req;
  req.method = method;
  auto t = parseTarget(target);
  req.escapedPath = t->escapedPath;
  req.path = t->path;
  req.rawQuery = t->rawQuery;
  Response res;
  r.serve(req, res);
  auto header = [&](const char* n) {
    auto it = res.headers.find(n);
    return it == res.headers.end() ? std::string() : std::string(it->value());
  };
  return {res.status, res.body, header("Allow"), header("Location")};
}

Router table() {
  Router r;
  // The path parameters follow the name, so DELETE /folders/3 answers "remove index=3" and shows
  // what the pattern captured.
  auto named = [](std::string name) {
    return [name](Request& q, Response& s) {
      s.body = name;
      for (auto& [k, v] : q.params) s.body += " " + k + "=" + v;
    };
  };
  r.add("GET /health", named("health"));
  r.add("POST /pair", named("pair"));
  r.add("DELETE /folders/{index}", named("remove"));
  r.add("POST /folders/pick", named("pick"));
  r.add("GET /audio/{ref}", named("audio"));
  return r;
}

TEST(Router, Table) {
  Router r = table();
  // GET /folders/pick fits two patterns by path but neither by method, hence one Allow with both
  // methods. In a%2Fb the escaped slash does not split the segment, yet the handler gets it
  // decoded.
  const struct {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
    const char* allow;
    const char* location;
  } cases[] = {
      {"GET", "/health", 200, "health", "", ""},
      {"HEAD", "/health", 200, "health", "", ""},
      {"POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      {"GET", "/pair", 405, "Method Not Allowed\n", "POST", ""},
      {"DELETE", "/folders/3", 200, "remove index=3", "", ""},
      {"GET", "/folders/3", 405, "Method Not Allowed\n", "DELETE", ""},
      {"GET", "/folders/pick", 405, "Method Not Allowed\n", "DELETE, POST", ""},
      {"DELETE", "/folders/", 404, "404 page not found\n", "", ""},
      {"DELETE", "/folders/3/4", 404, "404 page not found\n", "", ""},
      {"GET", "/audio/a%2Fb", 200, "audio ref=a/b", "", ""},
      {"GET", "/nothing", 404, "404 page not found\n", "", ""},
      {"GET", "/health/", 404, "404 page not found\n", "", ""},
      {"GET", "//health", 301, "<a href=\"/health\">Moved Permanently</a>.\n\n", "", "/health"},
      {"GET", "/a/../health?x=1", 301, "<a href=\"/health?x=1\">Moved Permanently</a>.\n\n", "",
       "/health?x=1"},
      {"POST", "/./pair", 301, "", "", "/pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto got = route(r, c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.allow, c.allow);
    EXPECT_EQ(got.location, c.location);
  }
}

}  // namespace
}  // namespace quillmere::http
