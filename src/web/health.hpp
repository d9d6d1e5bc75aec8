// GET /health: who this computer is, its folders, pairing, task and recent activity.
// Answered without a session.
#pragma once

#include "core/server.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere::web {

void health(server& s, http::Request& req, http::Response& res) EXCLUDES(s.mu);

}  // namespace quillmere::web
