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
std::string credentialKey(server& s) EXCLUDES(s.mu);

// Loads the stored credential into `s` at start, before other tasks run. The error says
// why, for the log: the store's text followed by its own reason ("Secret Service
// unavailable: the keyring is locked"), or why the stored text is no credential.
Status loadCredential(server& s) EXCLUDES(s.mu);

// The handler of "POST /pair": claims the posted code at the service, stores the credential
// in the secret store and only then installs it in memory, then asks for a "paired" scan.
// Replies 409 while another pairing or a clearing runs and while paired, 400 for a bad code,
// 502 with the claim's error text, 500 when the credential cannot be stored (the claimed
// token is then disconnected at the service), and {"paired":true}.
void pair(server& s, http::Request& req, http::Response& res) EXCLUDES(s.pairMu, s.mu);

// Disconnects this computer at the service and, once the service has confirmed, clears the
// credential; on failure the task shows the error and the computer stays paired. Does nothing
// when not paired. Blocks for the service request: run it on a thread of its own.
void disconnectAccount(server& s) EXCLUDES(s.pairMu, s.persistMu, s.mu);

// Clears the credential when it still carries `token` (a late refusal for an older token
// changes nothing).
void clearCredentialIfToken(server& s, const std::string& token)
    EXCLUDES(s.pairMu, s.persistMu, s.mu);

// The stored text of a credential: {"accountId":…,"token":…,"browserSecret":…}.
std::string encodeCredential(const credential& c);

}  // namespace quillmere
