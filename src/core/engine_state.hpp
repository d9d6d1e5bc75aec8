// The engine state: the scan cache, the inventory of the last scan, a scan waiting for
// upload, the current task, the activity log and the scans whose matching is followed.
//
// Thread rules: every field is guarded by the server's `mu`. The cache and the inventories
// are immutable once installed: a scan builds new ones and swaps the pointers under `mu`, so
// a reader copies the pointer under `mu` and may then use the object without the lock.
// Track records are immutable too, and shared: the cache entry, the snapshot and a pending
// scan of an unchanged file all point at one record, so a large library is held once. The
// texts that repeat from track to track (music folder, folder reference, artist, album,
// format, codec, metadata source) are SharedTexts, held once however many tracks name them;
// the reference, path and stamp are SharedTexts too, so that a cache entry is a few pointers
// and the next scan's cache, which keeps most entries as they are, copies no text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_phase.hpp"
#include "util/shared_text.hpp"
#include "util/time.hpp"

namespace quillmere {

struct inventoryFile {
  SharedText Ref;        // the same text as the cache's key for the file
  SharedText FolderRef;  // omitted when empty
  std::string Title;
  SharedText Artist;
  SharedText Album;
  std::int64_t Year = 0;
  std::int64_t TrackNumber = 0;  // omitted when 0
  std::int64_t DiscNumber = 0;   // omitted when 0
  SharedText MetadataSource;
  bool HasArtwork = false;
  SharedText Format;
  std::int64_t SizeBytes = 0;
  std::int64_t DurationMs = 0;     // omitted when 0
  std::int64_t BitrateKbps = 0;    // omitted when 0
  std::int64_t SampleRateHz = 0;   // omitted when 0
  std::int64_t AudioChannels = 0;  // omitted when 0
  SharedText AudioCodec;           // omitted when empty
  bool Available = false;

  friend bool operator==(const inventoryFile&, const inventoryFile&) = default;
};

// One track's record as the cache, the snapshot and a pending scan share it; never null.
using trackRecord = std::shared_ptr<const inventoryFile>;

struct inventory {
  std::string DeviceID;
  std::string DeviceName;
  std::int64_t FolderCount = 0;
  Time ScannedAt;
  std::optional<std::vector<trackRecord>> Files;   // nullopt is written as null; sorted by Ref
  std::optional<std::vector<std::string>> Issues;  // nullopt is written as null
};

struct cachedEntry {
  SharedText Path;
  SharedText Root;
  SharedText Stamp;
  trackRecord Metadata = std::make_shared<const inventoryFile>();
};

// The scan cache: entries by file reference, kept as one sorted array and looked up by binary
// search. A cache is built whole, by a scan or a restore, and never changed afterwards, so it
// needs no tree: one allocation for all entries instead of one node each.
class cacheMap {
 public:
  using value_type = std::pair<SharedText, cachedEntry>;
  using const_iterator = std::vector<value_type>::const_iterator;

  cacheMap() = default;
  // Takes the entries in any order; of two entries with the same reference the later wins.
  explicit cacheMap(std::vector<value_type> entries);

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator find(std::string_view ref) const;
  std::size_t count(std::string_view ref) const { return find(ref) == end() ? 0 : 1; }
  // The entry of `ref`; throws std::out_of_range when there is none, as std::map::at does.
  const cachedEntry& at(std::string_view ref) const;

 private:
  std::vector<value_type> items_;
};

struct scanTask {
  TaskPhase Phase = TaskPhase::Starting;
  std::string Message;
  std::int64_t Total = 0;
  std::int64_t Processed = 0;
  std::int64_t NewFiles = 0;
  std::int64_t Issues = 0;
  std::string ScanID;
  Time LastScan;
  Time LastSynced;
};

struct activity {
  Time At;
  std::string Message;
};

struct pendingScan {
  std::string ID;
  std::shared_ptr<const inventory> Snapshot;
};

struct engineState {
  std::shared_ptr<const cacheMap> Cache = std::make_shared<const cacheMap>();
  std::shared_ptr<const inventory> Snapshot = std::make_shared<const inventory>();
  std::optional<pendingScan> Pending;
  scanTask Task = freshTask();
  std::vector<activity> Activity;
  std::vector<std::string> Matching;
  // The file system (device number) each music folder lay on at the last scan that reached
  // it, by folder as configured: a folder found empty on another one is a drive not mounted.
  // Written only when not empty, so older readers skip it.
  std::map<std::string, std::int64_t> FolderDevices;
  // Set when this computer is paired with an account and cleared once an upload to it has
  // completed: a scan that finds no upload pending then makes one, even of an unchanged
  // inventory. Saved, so that a quit before the upload still leads to it.
  bool UploadOwed = false;

  static scanTask freshTask() {
    scanTask t;
    t.Message = "Starting companion";
    return t;
  }
};

struct localTrack {
  std::string path;
  std::string root;
  std::string format;
};

// The local file table: one `localTrack` for every cache entry, under the same reference.
// It is a view of the cache it was made from and keeps that cache alive, so the paths of a
// large library are held once.
class fileTable {
 public:
  fileTable() = default;
  explicit fileTable(std::shared_ptr<const cacheMap> cache) : cache_(std::move(cache)) {}

  std::optional<localTrack> find(std::string_view ref) const {
    if (!cache_) return std::nullopt;
    auto it = cache_->find(ref);
    if (it == cache_->end()) return std::nullopt;
    const cachedEntry& e = it->second;
    return localTrack{e.Path.str(), e.Root.str(), e.Metadata->Format.str()};
  }
  std::size_t size() const { return cache_ ? cache_->size() : 0; }

 private:
  std::shared_ptr<const cacheMap> cache_;
};

// The activity log keeps this many lines, newest first.
inline constexpr std::size_t kActivityLines = 30;

}  // namespace quillmere
