// The routes that let the web app read and steer the companion besides /health:
// GET /inventory, POST /notifications and POST /rescan.
#pragma once

#include "core/server.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere::web {

void inventory(server& s, http::Request& req, http::Response& res);
void notificationSettings(server& s, http::Request& req, http::Response& res);
void rescan(server& s, http::Request& req, http::Response& res);

}  // namespace quillmere::web
