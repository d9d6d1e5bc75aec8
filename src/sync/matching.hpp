// Following the service's matching of uploaded scans, and the heartbeat that reports the
// companion's task and brings back the user's notification preference.
//
// Both run on the sync worker's thread only, after the upload. `mu` is held for the copies at
// the start and the short updates, never while a request is in flight.
#pragma once

#include <string>

#include "core/server.hpp"

namespace quillmere {

// Asks about every scan in `Matching`, oldest first: shows progress while songs are pending,
// forgets a finished (or unknown) scan and tells the user what it added. Any failure other
// than "unknown scan" ends the pass.
void checkMatching(server& s) EXCLUDES(s.persistMu, s.mu);

// Reports version, platform, architecture and task; takes the notification preference from
// the reply. A refused token clears the credential; other failures are ignored.
void heartbeat(server& s) EXCLUDES(s.pairMu, s.persistMu, s.mu);

// {"architecture","platform","task","version"} with the task in its JSON form.
std::string heartbeatBody(const scanTask& task);

}  // namespace quillmere
