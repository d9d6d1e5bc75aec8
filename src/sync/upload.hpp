// The inventory upload: the pending scan goes to the service as "begin", batches of records
// and "complete"; on acceptance it is cleared and its matching followed, on failure it stays
// for the next pass.
//
// Runs on the sync worker's thread only. `mu` is held for the short reads and updates, never
// while a request is in flight.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/server.hpp"

namespace quillmere {

inline constexpr std::size_t kUploadBatch = 500;

// What one service exchange of the sync worker came to; the worker waits longer before the
// next try of a step that failed (retry_backoff.hpp).
enum class exchangeOutcome {
  nothing,   // nothing to send, or not paired
  accepted,  // the service took what was sent
  failed,    // a request failed; what was to be sent waits for the next try
};

// Uploads the pending scan, if any and if paired. Failures show in the task ("retrying") or
// clear the credential (a refused token). A failure writes nothing to the state file: the
// pending scan in it is unchanged, and the task is written with the next save.
exchangeOutcome syncPending(server& s) EXCLUDES(s.pairMu, s.persistMu, s.mu);

// The three request bodies of "/companion/scan", keys in ascending order.
std::string beginBody(const std::string& scanId, const inventory& snapshot);
std::string batchBody(const std::string& scanId, std::span<const trackRecord> files);
std::string completeBody(const std::string& scanId);

}  // namespace quillmere
