// The five endpoints the companion calls, each a POST of one JSON object. All but the claim
// need "Authorization: Bearer <token>" with a live token (else 401). Refusals carry
// {"error": text}; see the README for each endpoint's checks.
#pragma once

#include "call.hpp"
#include "store.hpp"

namespace quillmere::standin {

// {"code", "deviceId"} -> {"accountId", "token", "browserSecret"}
Reply claim(Store& store, const Call& call);
// {} -> {}; the token stops working.
Reply disconnect(Store& store, const Call& call);
// {"action": "begin" | "batch" | "complete", "scanId", ...} -> {}
Reply scan(Store& store, const Call& call);
// {"scanId"} -> {"total", "pending", "counts", "items"}
Reply matching(Store& store, const Call& call);
// {"version", "platform", "architecture", "task"} -> {} or {"notifications": bool}
Reply heartbeat(Store& store, const Call& call);

}  // namespace quillmere::standin
