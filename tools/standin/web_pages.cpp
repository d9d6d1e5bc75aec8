/*
 * Registers GET routes that answer from one folder on disk: the fixed page paths share index.html,
 * while /web/{name} picks a file by name, and both go through serveFile.
 */
#include "web_pages.hpp"

#include <string_view>
#include <utility>

#include "http/reply.hpp"
#include "util/file_write.hpp"

namespace quillmere::standin {
namespace {

// Doubles as the list of what may be served, since serveFile answers 404 on an empty result. Case
// counts: "app.js" matches, "app.js.map" and "LOGO.PNG" don't.
std::string_view contentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  };
  for (const auto& [ext, type] : kTypes)
    if (name.ends_with(ext)) return type;
  return {};
}

void serveFile(const std::filesystem::path& folder, std::string_view name, http::Response& res) {
  std::string_view type = contentType(name);
  // The name is one decoded path segment; an encoded slash or a dot file never leaves or
  // widens the folder.
  if (type.empty() || name.starts_with('.') || name.find('/') != std::string_view::npos) {
    http::writeError(res, "404 page not found", 404);
    return;
  }
  auto bytes = readFile(folder / std::string(name));
  if (!bytes) {
    http::writeError(res, "404 page not found", 404);
    return;
  }
  res.status = 200;
  res.set("Content-Type", type);
  // The browser must check back before reusing a stored copy, so edits aren't hidden by its cache.
  res.set("Cache-Control", "no-cache");
  res.body = std::move(*bytes);
}

}  // namespace

void addWebPages(http::Router& router, const std::filesystem::path& folder) {
  // Handlers capture folder by value because they run after this call returns, when the caller's
  // path may be gone.
  for (const char* page : {"GET /", "GET /local", "GET /home", "GET /help"})
    router.add(page, [folder](http::Request&, http::Response& res) {
      serveFile(folder, "index.html", res);
    });
  router.add("GET /web/{name}", [folder](http::Request& req, http::Response& res) {
    serveFile(folder, req.param("name"), res);
  });
}

}  // namespace quillmere::standin
