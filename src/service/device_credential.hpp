// The account credential as the service layer sees it: where the secret store keeps it, and
// its clearing once the service no longer accepts its token. Both pairing (account) and the
// service exchanges of the sync worker (sync) clear it, so it lives below both.
// Lock order: pairMu before mu; the secret store is never called while holding mu.
#pragma once

#include <string>

#include "core/server.hpp"

namespace quillmere {

// "<device identifier>:<origin>": each origin has a credential of its own. Takes `mu` briefly.
std::string credentialKey(server& s) EXCLUDES(s.mu);

// Clears the credential when it still carries `token` (a late refusal for an older token
// changes nothing). Waits for pairMu, so it never runs beside a pairing.
void clearCredentialIfToken(server& s, const std::string& token)
    EXCLUDES(s.pairMu, s.persistMu, s.mu);

}  // namespace quillmere
