// What a scan has found and decided, between its phases: the walk fills the plan, the change
// test compares it with the last scan, the index reads what it must, the commit installs it.
// The change test touches no disk, so it can be tried on a plan built in memory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_state.hpp"
#include "core/scan_reason.hpp"
#include "library/folder_walk.hpp"
#include "library/known_references.hpp"
#include "util/crypto.hpp"

namespace quillmere {

// One audio file found by the walk. The absolute path and the stamp are only built for files
// that get indexed: an unchanged library never needs them.
struct scanCandidate {
  crypto::Digest ref;             // the file reference before hex encoding, which keeps its order
  const libraryscan::File* file;  // in its folder's walk, which the scan keeps until its end
  std::uint32_t root;             // index into scanPlan::roots
  // 1 + the position in the last scan's cache of the entry at this file's path, when the walk
  // took `ref` from it (knownReferences); 0 when the walk computed `ref`.
  std::uint32_t known = 0;
};

struct scanPlan {
  // Filled by the walk.
  std::size_t folderCount = 0;            // the configured folders, reachable or not
  std::vector<std::string> roots;         // the folders walked, links resolved
  std::vector<scanCandidate> candidates;  // by root, then by relative path
  // Cache entries of folders that could not be walked, kept and marked unavailable.
  std::vector<cacheMap::value_type> kept;
  bool keptBecameUnavailable = false;
  std::vector<std::string> issues;
  // The device each reachable folder lies on, and for one taken for a drive not mounted the
  // device it lay on before (engineState::FolderDevices).
  std::map<std::string, std::int64_t> folderDevices;

  // Filled by the change test.
  bool changed = false;
  std::int64_t newFiles = 0;
};

// What a scan worker keeps from one scan to the next: the walk of each folder and the list
// of candidates that points into them, which for a large library run to megabytes and are
// needed again every 30 seconds. Their memory is reused, their contents never: each scan
// starts them empty, and the walks hold the files found until the scan ends. Beside them, the
// references of the last cache by path, which spare a scan of an unchanged library a digest
// per file. Only one scan at a time may use them (the scan worker, under scanMu).
struct scanBuffers {
  std::vector<libraryscan::ScanResult> walks;  // one per folder walked, in the folders' order
  std::vector<scanCandidate> candidates;
  knownReferences known;
};

// The files earlier scans found but could not open, as the change test sees them, by
// reference. Those in `told` were counted as new then and are not counted again. Those in
// `closed` still could not be opened at this scan's start; one whose stamp is the one it had
// then (the value) is no change: reading it again would fail again, and its issue stands.
struct unreadableBefore {
  std::set<std::string, std::less<>> told;
  std::map<std::string, std::string, std::less<>> closed;
};

// Whether a file modified at `modified` is younger than `settle` at `now` (or in the future).
bool stillCopying(const Time& modified, const Time& now, std::chrono::milliseconds settle);

// The file stamp: "<size>:<modification time in ns since 1970>:audio-v2", written in the one
// place below. Two 64-bit numbers and the suffix always fit the buffer.
using stampBuffer = std::array<char, 64>;
std::string_view formatStamp(stampBuffer& buffer, std::int64_t sizeBytes, const Time& modified);
std::string fileStamp(std::int64_t sizeBytes, const Time& modified);
// fileStamp(file) == stamp, without building the stamp.
bool stampMatches(std::string_view stamp, const libraryscan::File& file);

// The change test. Drops duplicate candidates (a file under two configured folders, one
// inside the other), keeping the first walked, and sets `changed` when anything differs from
// the last scan: the set of files, a stamp, a file's availability or record, the issues or
// the number of folders. `newFiles` counts the files the user has not been told about: new
// ones, and ones read by a scan that never committed; a file still being copied at `now`
// counts only when the reason reads such files.
// `unreadable` tells of the files earlier scans found but could not open.
void testChanges(scanPlan& plan, const cacheMap& oldCache, const inventory& oldSnapshot,
                 ScanReason reason, const Time& now, std::chrono::milliseconds settle,
                 const unreadableBefore* unreadable = nullptr);

}  // namespace quillmere
