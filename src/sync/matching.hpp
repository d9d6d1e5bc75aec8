// Following the service's matching of uploaded scans, and the heartbeat that reports the
// companion's task and brings back the user's notification preference.
//
// Both run on the sync worker's thread only, after the upload. `mu` is held for the copies at
// the start and the short updates, never while a request is in flight.
#pragma once

#include <string>

#include "core/server.hpp"
#include "sync/upload.hpp"

namespace quillmere {

// Asks about every scan in `Matching`, oldest first: shows progress while songs are pending,
// forgets a finished (or unknown) scan and tells the user what it added. A scan the service
// refuses for good (refusedForGood) is logged, forgotten without a message, and the others
// are asked about. Any other failure ends the pass and is returned as `failed`.
exchangeOutcome checkMatching(server& s) EXCLUDES(s.persistMu, s.mu);

// Whether a refusal of a matching request will not change however often it is asked again:
// a client error other than a refused token (401), an unknown scan (404, forgotten anyway),
// a conflict (409) or too many requests (429), which may all pass.
constexpr bool refusedForGood(int status) {
  return status >= 400 && status < 500 && status != 401 && status != 404 && status != 409 &&
         status != 429;
}

// Reports version, platform, architecture and task; takes the notification preference from
// the reply. A refused token clears the credential; other failures change nothing here. The
// outcome tells the sync worker whether the service answered.
exchangeOutcome heartbeat(server& s) EXCLUDES(s.pairMu, s.persistMu, s.mu);

// {"architecture","platform","task","version"} with the task in its JSON form.
std::string heartbeatBody(const scanTask& task);

}  // namespace quillmere
