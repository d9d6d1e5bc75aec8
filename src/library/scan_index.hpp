// The index, the third phase of a scan (scan_engine.hpp): in candidate order, it reuses the
// cached entry of every unchanged file, reads tags and audio properties of the new and changed
// ones, and keeps the old entries of files still being copied or that could not be opened.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/server.hpp"
#include "library/scan_checkpoints.hpp"
#include "library/scan_plan.hpp"

namespace quillmere {

// The issue of an item the scan could not read: one the walk could not list or look at, a
// file the index could not open.
inline constexpr std::string_view kItemUnreadable =
    "An item in a selected folder could not be read.";

// Why the index left a file unread this time.
enum class indexProblem {
  stillCopying,  // modified too recently: read on the retry after the copy settles
  unreadable,    // gone since the walk, or could not be opened
};

// The scan's issue that tells the user of a file the index left unread.
std::string_view issueText(indexProblem problem);

// A copy of the record `m` in the folder `folderRef`, available or not.
trackRecord withAvailability(const inventoryFile& m, const SharedText& folderRef, bool available);

// What the index did: the new cache's entries, and the files it left unread, which the scan
// tells the user of and, for files still being copied, scans again for.
struct indexResult {
  std::vector<cacheMap::value_type> entries;
  std::vector<indexProblem> problems;   // one per file left unread, in the candidates' order
  std::vector<std::string> unreadable;  // the references of the files that could not be opened
};

// The index: reads the new and changed files, reuses the rest. Returns what it did, or
// nothing when the stop signal cut it short (what was read is handed to `checkpoints`).
// `processed` is told how many candidates are done after each one.
std::optional<indexResult> indexFiles(scanPlan& plan, ScanReason reason,
                                      const std::shared_ptr<const cacheMap>& oldCache,
                                      const std::string& deviceId, std::stop_token stop,
                                      const timings& periods, LogWhenChanged& probeChoiceLog,
                                      Checkpoints& checkpoints,
                                      const std::function<void(std::size_t)>& processed);

}  // namespace quillmere
