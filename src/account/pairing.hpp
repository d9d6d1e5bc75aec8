// The account layer: the credential this computer holds for the user's account (its stored
// form, loading it at start, disconnection) and the browser session tokens signed with it.
// Uses service (the request client and the credential's clearing), core, platform (the secret
// store), http (the request a session is read from) and util; never sync, web or app.
//
// Lock order: pairMu before mu; no service request or secret store call is made while
// holding mu.
#pragma once

#include <string>

#include "core/server.hpp"
#include "service/device_credential.hpp"
#include "util/json_reader.hpp"

namespace quillmere {

// How the stored credential was found at start.
enum class CredentialLoad {
  done,            // loaded, or nothing is stored
  awaitingUnlock,  // it is in a locked keyring: loaded once the keyring is unlocked
};

// Loads the stored credential into `s` at start, before other tasks run, without asking the
// user anything. When its keyring is locked, the computer stays unpaired with
// `credentialLocked` set and a watch in `credentialWatch` that loads the credential as soon as
// the keyring is unlocked (taking pairMu, unless the computer was paired meanwhile), shows the
// new state in the task and wakes the sync worker. The locked item is neither written nor
// removed. The error says why, for the log: the store's text followed by its own reason
// ("Secret Service unavailable: the bus is gone"), or why the stored text is no credential.
Result<CredentialLoad> loadCredential(server& s) EXCLUDES(s.pairMu, s.mu);

// Disconnects this computer at the service and, once the service has confirmed, clears the
// credential; on failure the task shows the error and the computer stays paired. Does nothing
// when not paired. Blocks for the service request: run it on a thread of its own.
void disconnectAccount(server& s) EXCLUDES(s.pairMu, s.persistMu, s.mu);

// The stored text of a credential: {"accountId":…,"token":…,"browserSecret":…}.
std::string encodeCredential(const credential& c);
// Reads those three keys (as the service's claim reply also carries them) the lenient way.
Status decodeCredential(json::Element e, credential& c);

}  // namespace quillmere
