// What the real web app and service would offer around the companion, for tests and demos:
// issuing pairing codes, minting browser session tokens, setting an account's notification
// preference, revoking a computer, inspecting the state, and (with -scripted) queueing
// scripted replies. Paths and bodies are listed in the README.
#pragma once

#include <cstdint>

#include "call.hpp"
#include "script.hpp"
#include "store.hpp"

namespace quillmere::standin {

// POST /standin/codes: {} or {"accountId"} -> {"code", "accountId"}
Reply issueCode(Store& store, const Call& call);
// POST /standin/sessions: {"accountId", "deviceId", "scope", "fileRef", "expires" | "ttl"}
// -> {"token", "expires"}
Reply mintSession(Store& store, const Call& call, std::int64_t nowUnixSeconds);
// POST /standin/preference: {"accountId", "notifications": true | false | null} -> {}
Reply setPreference(Store& store, const Call& call);
// POST /standin/revoke: {"accountId", "deviceId"} -> {"revoked": count}
Reply revokeDevice(Store& store, const Call& call);
// GET /standin/state
Reply state(const Store& store, const Call& call);
// GET /standin/requests[?after=seq]
Reply requests(const Store& store, const Call& call);
// GET /standin/songs?accountId=N -> {"songs": {ref: state}}
Reply songStates(const Store& store, const Call& call);
// GET /standin/scans/{scanId}/files
Reply scanFiles(const Store& store, const Call& call);
// POST /standin/script: {"path", "status", "error", "body", "contentType", "delayMs"} -> {}
Reply queueReply(Script& script, const Call& call);
// DELETE /standin/script -> {}
Reply clearScript(Script& script, const Call& call);
// POST /standin/release: lets every held call go on; {"released": n}.
Reply releaseHeld(Script& script, const Call& call);
// GET /standin/held: {"held": n}, the calls held now.
Reply heldCalls(Script& script, const Call& call);

}  // namespace quillmere::standin
