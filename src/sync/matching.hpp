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
// the statuses that say the request itself can never succeed (malformed, forbidden, gone, or
// of a method, size or type the service does not take). Others pass with time: a refused
// token (401), a time-out (408), a conflict (409), too early (425), too many requests (429).
constexpr bool refusedForGood(int status) {
  switch (status) {
    case 400:  // bad request
    case 403:  // forbidden
    case 405:  // method not allowed
    case 406:  // not acceptable
    case 410:  // gone
    case 411:  // length required
    case 413:  // content too large
    case 414:  // URI too long
    case 415:  // unsupported media type
    case 422:  // unprocessable content
      return true;
    default:
      return false;
  }
}

// Reports version, platform, architecture and task; takes the notification preference from
// the reply. A refused token clears the credential; other failures change nothing here. The
// outcome tells the sync worker whether the service answered.
exchangeOutcome heartbeat(server& s) EXCLUDES(s.pairMu, s.persistMu, s.mu);

// {"architecture","platform","task","version"} with the task in its JSON form.
std::string heartbeatBody(const scanTask& task);

}  // namespace quillmere
