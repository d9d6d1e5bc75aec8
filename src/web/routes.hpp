// The web layer: the handlers of the loopback routes (health, inventory, preferences, pairing,
// folders, import, media) and the gate before them. It may use every layer below it: account,
// sync, service, library, core, http, platform and util.
//
// The loopback interface: the gate every request passes, then the route table.
#pragma once

#include "core/server.hpp"
#include "http/router.hpp"

namespace quillmere {

// Gate plus router, bound to the one server record.
http::Handler handler(server& s);

// The gate alone, in front of `next` (exposed for tests).
void gate(server& s, const http::Router& next, http::Request& req, http::Response& res)
    EXCLUDES(s.mu);

}  // namespace quillmere
