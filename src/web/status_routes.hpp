// The routes that let the web app read and steer the companion besides /health:
// GET /inventory, POST /notifications and POST /rescan.
#pragma once

#include "core/server.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere::web {

void inventory(server& s, http::Request& req, http::Response& res) EXCLUDES(s.scanMu, s.mu);
void notificationSettings(server& s, http::Request& req, http::Response& res)
    EXCLUDES(s.configMu, s.mu);
void rescan(server& s, http::Request& req, http::Response& res);

}  // namespace quillmere::web
