// The sync layer: the background workers, the folder watcher, and the upload, matching and
// heartbeat exchanges with the service. It uses service, library, core, platform and util;
// never account, which stands beside it.
//
// The background workers: the scan worker (a "startup" scan, "reconcile" ticks and queued
// reasons), the folder watcher, and the sync worker (upload, matching, heartbeat).
#pragma once

#include <stop_token>
#include <string>

#include "core/server.hpp"

namespace quillmere {

// Starts the three workers once, after the state is restored. Each ends at its next wait
// once `stop` fires, and is counted in s.backgroundWorkers until it has ended.
void startBackground(server& s, std::stop_source stop) EXCLUDES(s.mu);

// Queues a scan with `reason` without waiting; dropped when a request already waits.
void requestScan(server& s, ScanReason reason);

}  // namespace quillmere
