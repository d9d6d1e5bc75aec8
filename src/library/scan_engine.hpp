// One complete scan of every configured music folder, in four phases around a scanPlan
// (scan_plan.hpp): the walk; the change test; the index, which reuses unchanged files, reads
// new and changed ones and keeps the records of unreachable folders; and the commit, which
// installs the new cache, file table and inventory, decides whether the inventory must be
// uploaded again, tells the user and saves.
#pragma once

#include <string>
#include <string_view>

#include "core/server.hpp"
#include "library/scan_plan.hpp"

namespace quillmere {

// Runs one scan on the calling thread; failures show in the task, issues and activity log.
// Takes scanMu for the whole scan and `mu` only for short steps: call without either.
void scanNow(server& s, ScanReason reason) EXCLUDES(s.scanMu, s.persistMu, s.mu);
// The same, reusing the lists of the caller's earlier scans (the scan worker's).
void scanNow(server& s, ScanReason reason, scanBuffers& buffers)
    EXCLUDES(s.scanMu, s.persistMu, s.mu);

}  // namespace quillmere
