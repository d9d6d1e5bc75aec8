// The music service's web app as the stand-in serves it at its origin: the pages the companion
// opens ("/local", "/home", "/help", and "/") all answer with the one page of the app, and
// "/web/{name}" serves the app's scripts, style sheets and images from one folder.
// Files are read at every request, so an edited file shows on the next reload.
// Read-only after set-up: safe from many connections at once.
#pragma once

#include <filesystem>

#include "http/router.hpp"

namespace quillmere::standin {

void addWebPages(http::Router& router, const std::filesystem::path& folder);

}  // namespace quillmere::standin
