// The background workers (scan, folder watch, sync).
#pragma once

#include <stop_token>

#include "core/server.hpp"

namespace quillmere {

// Starts the workers; each ends when `stop` fires and is counted in s.backgroundWorkers.
void startBackground(server& s, std::stop_source stop);

}  // namespace quillmere
