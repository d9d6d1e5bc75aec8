// The handler of "POST /pair". Lock order: pairMu (tried, never waited for) before mu; the
// claim at the service and the secret store run without mu.
#pragma once

#include "core/server.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere {

// Claims the posted code at the service, stores the credential in the secret store and only
// then installs it in memory, then asks for a "paired" scan. Replies 409 while another
// pairing or a clearing runs, while paired, and while the secret store is locked (before the
// code is claimed, so that it stays usable), 400 for a bad code, 502 with the claim's error
// text, 500 when the credential cannot be stored (the claimed token is then disconnected at
// the service), and {"paired":true}.
void pair(server& s, http::Request& req, http::Response& res) EXCLUDES(s.pairMu, s.persistMu, s.mu);

}  // namespace quillmere
