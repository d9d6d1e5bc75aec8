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

// Uploads the pending scan, if any and if paired. Failures show in the task ("retrying") or
// clear the credential (a refused token); nothing is returned.
void syncPending(server& s) EXCLUDES(s.pairMu, s.persistMu, s.mu);

// The three request bodies of "/companion/scan", keys in ascending order.
std::string beginBody(const std::string& scanId, const inventory& snapshot);
std::string batchBody(const std::string& scanId, std::span<const trackRecord> files);
std::string completeBody(const std::string& scanId);

}  // namespace quillmere
