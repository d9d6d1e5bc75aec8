// The account credential: its stored form, loading it at start, pairing with a code,
// disconnection and clearing. Lock order: pairMu before mu; no service request or secret
// store call is made while holding mu.
#pragma once

#include <string>

#include "core/server.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere {

// "<device identifier>:<origin>": each origin has a credential of its own.
std::string credentialKey(server& s);

// Loads the stored credential into `s` at start, before other tasks run.
Status loadCredential(server& s);

// Clears the credential when it still carries `token` (a late refusal for an older token
// changes nothing).
void clearCredentialIfToken(server& s, const std::string& token);

// The stored text of a credential: {"accountId":…,"token":…,"browserSecret":…}.
std::string encodeCredential(const credential& c);

}  // namespace quillmere
