#include "library/scan_engine.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <numeric>

#include "core/state_codec.hpp"
#include "core/state_file.hpp"
#include "core/status.hpp"
#include "library/folder_walk.hpp"
#include "library/local_metadata.hpp"
#include "library/scan_plan.hpp"
#include "library/scan_probe.hpp"
#include "platform/system_info.hpp"
#include "util/crypto.hpp"
#include "util/folder_path.hpp"
#include "util/json_writer.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kFolderInaccessible =
    "A selected music folder is inaccessible. Previous file records retained.";
constexpr std::string_view kItemUnreadable = "An item in a selected folder could not be read.";
constexpr std::string_view kStillCopying =
    "A music file is still being copied; it will be retried.";

// The digest of fileReference(deviceId, joinPath(root, relative)), without building the path.
crypto::Digest referenceOf(std::string_view deviceId, const std::string& root,
                           std::string_view relative) {
  crypto::Sha256 h;
  h.update(deviceId);
  h.update(std::string_view("\0", 1));
  h.update(root);
  if (!root.ends_with('/')) h.update("/");
  h.update(relative);
  return h.finish();
}

const char* plural(std::int64_t n) {
  return n == 1 ? "" : "s";
}

std::string newScanID() {
  std::array<std::uint8_t, 16> bytes{};
  (void)crypto::randomBytes(bytes);
  return crypto::hex(bytes);
}

// Whether two inventories differ in their JSON form, the scan time left out. Compared one
// record at a time so that a large library needs no second full copy in memory.
bool inventoriesDiffer(const inventory& a, const inventory& b) {
  std::string x, y;
  auto differs = [&](auto&& encodeA, auto&& encodeB) {
    x.clear();
    y.clear();
    json::Writer wa(x), wb(y);
    encodeA(wa);
    encodeB(wb);
    return x != y;
  };
  inventory headA{a.DeviceID, a.DeviceName, a.FolderCount, Time{}, std::nullopt, a.Issues};
  inventory headB{b.DeviceID, b.DeviceName, b.FolderCount, Time{}, std::nullopt, b.Issues};
  if (differs([&](json::Writer& w) { encode(w, headA); },
              [&](json::Writer& w) { encode(w, headB); }))
    return true;
  if (a.Files.has_value() != b.Files.has_value()) return true;
  if (!a.Files) return false;
  if (a.Files->size() != b.Files->size()) return true;
  for (std::size_t i = 0; i < a.Files->size(); ++i) {
    const auto& fa = *(*a.Files)[i];
    const auto& fb = *(*b.Files)[i];
    if (&fa == &fb || fa == fb)
      continue;  // equal records encode equally; only unequal ones need a look
    if (differs([&](json::Writer& w) { encode(w, fa); }, [&](json::Writer& w) { encode(w, fb); }))
      return true;
  }
  return false;
}

trackRecord withAvailability(const inventoryFile& m, const std::string& folderRef, bool available) {
  auto copy = std::make_shared<inventoryFile>(m);
  copy->FolderRef = folderRef;
  copy->Available = available;
  return copy;
}

cachedEntry indexFresh(const scanCandidate& c, const std::string& ref, std::string path,
                       const std::string& root, ScanProbe& probe) {
  auto meta = readLocalMetadata(path, c.file.RelativePath);
  cachedEntry e;
  e.Path = std::move(path);
  e.Root = root;
  e.Stamp = fileStamp(c.file.SizeBytes, c.file.ModifiedAt);
  inventoryFile m;
  m.Ref = ref;
  m.Title = std::move(meta.Title);
  m.Artist = std::move(meta.Artist);
  m.Album = std::move(meta.Album);
  m.Year = meta.Year;
  m.TrackNumber = meta.TrackNumber;
  m.DiscNumber = meta.DiscNumber;
  m.MetadataSource = std::move(meta.MetadataSource);
  m.HasArtwork = meta.HasArtwork;
  m.Format = c.file.Format;
  m.SizeBytes = c.file.SizeBytes;
  probe.probeAudio(e.Path).applyTo(m);
  e.Metadata = std::make_shared<const inventoryFile>(std::move(m));
  return e;
}

// Hands the entries a long scan has read so far to the engine state's cache, beside the old
// cache's entries, so that the state saved by the next checkpoint or at shutdown carries them
// and a scan after a quit or a crash finds them unchanged instead of reading them again. The
// task and the scan ID are left alone and so is the snapshot, but for one thing: before any
// scan has completed it names no device, and a state file whose snapshot names none is
// refused at start, so a checkpoint names the device in it. Only the commit changes anything
// else; the next scan tells a checkpointed entry from a committed one by the snapshot.
class Checkpoints {
 public:
  using clock = std::chrono::steady_clock;

  Checkpoints(server& s, std::shared_ptr<const cacheMap> oldCache, std::string deviceId)
      : s_(s),
        old_(std::move(oldCache)),
        deviceId_(std::move(deviceId)),
        every_(s.periods.checkpointEvery),
        files_(s.periods.checkpointFiles),
        last_(clock::now()) {}

  // Notes that entries[index] was read afresh; saves a checkpoint when one is due.
  void read(const std::vector<cacheMap::value_type>& entries, std::size_t index) {
    read_.push_back(index);
    if (read_.size() - handed_ >= files_ || clock::now() - last_ >= every_) handOver(entries, true);
  }

  // Installs every entry read so far that no checkpoint has handed over yet, and saves the
  // state when `save` is set.
  void handOver(const std::vector<cacheMap::value_type>& entries, bool save) {
    last_ = clock::now();
    if (read_.size() == handed_) return;
    handed_ = read_.size();
    std::vector<cacheMap::value_type> merged;
    merged.reserve(old_->size() + read_.size());
    merged.assign(old_->begin(), old_->end());
    for (std::size_t i : read_) merged.push_back(entries[i]);  // a later entry wins
    auto cache = std::make_shared<const cacheMap>(std::move(merged));
    auto files = std::make_shared<const fileTable>(cache);
    {
      MutexLock lock(s_.mu);
      s_.state.Cache = std::move(cache);
      s_.files = std::move(files);
      if (s_.state.Snapshot->DeviceID.empty()) {
        auto named = std::make_shared<inventory>(*s_.state.Snapshot);
        named->DeviceID = deviceId_;
        s_.state.Snapshot = std::move(named);
      }
    }
    // A failed save costs only this checkpoint: the commit's save reports its own failure.
    if (save) (void)persistState(s_);
  }

 private:
  server& s_;
  std::shared_ptr<const cacheMap> old_;
  std::string deviceId_;
  std::chrono::milliseconds every_;
  std::size_t files_;
  clock::time_point last_;
  std::vector<std::size_t> read_;  // positions in the scan's entries of the files read afresh
  std::size_t handed_ = 0;         // how many of them the last checkpoint installed
};

}  // namespace

std::string fileReference(std::string_view deviceId, std::string_view path) {
  crypto::Sha256 h;
  h.update(deviceId);
  h.update(std::string_view("\0", 1));
  h.update(path);
  return crypto::hex(h.finish());
}

namespace {

// The walk: every configured folder, or, for one that cannot be walked, its old entries.
scanPlan walkFolders(const std::vector<std::string>& folders, const std::string& deviceId,
                     const cacheMap& oldCache) {
  scanPlan plan;
  plan.folderCount = folders.size();
  for (const auto& folder : folders) {
    auto walked = libraryscan::Scan(folder);
    if (!walked) {
      plan.issues.emplace_back(kFolderInaccessible);
      for (const auto& [ref, entry] : oldCache) {
        if (entry.Root != folder) continue;
        cachedEntry copy = entry;
        if (copy.Metadata->Available) {
          plan.keptBecameUnavailable = true;
          copy.Metadata = withAvailability(*copy.Metadata, copy.Metadata->FolderRef, false);
        }
        plan.kept.emplace_back(ref, std::move(copy));
      }
      continue;
    }
    plan.roots.push_back(std::move(walked->Root));
    const std::string& root = plan.roots.back();
    const std::size_t rootIndex = plan.roots.size() - 1;
    plan.candidates.reserve(plan.candidates.size() + walked->Files.size());
    for (auto& f : walked->Files) {
      plan.candidates.push_back(
          {referenceOf(deviceId, root, f.RelativePath), rootIndex, std::move(f)});
    }
    plan.issues.insert(plan.issues.end(), walked->Issues.size(), std::string(kItemUnreadable));
  }
  return plan;
}

// The index: reads the new and changed files, reuses the rest. Returns the new cache's
// entries, or nothing when the stop signal cut it short (what was read is checkpointed).
std::optional<std::vector<cacheMap::value_type>> indexFiles(
    server& s, scanPlan& plan, ScanReason reason, const std::shared_ptr<const cacheMap>& oldCache,
    const std::string& deviceId, std::stop_token stop) {
  std::vector<cacheMap::value_type> entries = std::move(plan.kept);
  entries.reserve(entries.size() + plan.candidates.size());
  std::vector<std::string> folderRefs;
  for (const auto& root : plan.roots) folderRefs.push_back(folderReference(deviceId, root));
  bool retryLater = false;
  // Its prober, started at the first file that needs it, ends with this function.
  scanProbeOptions probing;
  probing.deadline = s.periods.probeDeadline;
  probing.stop = stop;
  ScanProbe probe(probing);
  Checkpoints checkpoints(s, oldCache, deviceId);
  for (std::size_t k = 0; k < plan.candidates.size(); ++k) {
    if (stop.stop_requested()) {
      // The process is stopping and cannot wait for the rest: keep what was read, commit
      // nothing, and let the next start read the remainder.
      checkpoints.handOver(entries, false);
      return std::nullopt;
    }
    const scanCandidate& c = plan.candidates[k];
    const std::string& root = plan.roots[c.root];
    const std::string ref = crypto::hex(c.ref);
    auto found = oldCache->find(ref);
    const cachedEntry* previous = found == oldCache->end() ? nullptr : &found->second;
    if (!readsFilesStillCopying(reason) &&
        stillCopying(c.file.ModifiedAt, Time::now(), s.periods.copySettle)) {
      plan.issues.emplace_back(kStillCopying);
      if (previous) {
        cachedEntry copy = *previous;
        // The cache holds paths in their JSON form (invalid UTF-8 replaced); the file found
        // now has the real name, which is what must be opened later.
        copy.Path = joinPath(root, c.file.RelativePath);
        copy.Root = root;
        entries.emplace_back(ref, std::move(copy));
      }
      retryLater = true;
      continue;
    }
    cachedEntry entry;
    const bool fresh = !previous || !stampMatches(previous->Stamp, c.file);
    if (fresh) {
      entry = indexFresh(c, ref, joinPath(root, c.file.RelativePath), root, probe);
      // A probe cut short by the stop signal read nothing: the file stays unread.
      if (stop.stop_requested()) {
        checkpoints.handOver(entries, false);
        return std::nullopt;
      }
    } else {
      entry = *previous;
      entry.Path = joinPath(root, c.file.RelativePath);
      entry.Root = root;
    }
    // An unchanged file keeps sharing the record it had.
    if (entry.Metadata->FolderRef != folderRefs[c.root] || !entry.Metadata->Available)
      entry.Metadata = withAvailability(*entry.Metadata, folderRefs[c.root], true);
    entries.emplace_back(ref, std::move(entry));
    {
      MutexLock lock(s.mu);
      s.state.Task.Processed = static_cast<std::int64_t>(k + 1);
    }
    if (fresh) checkpoints.read(entries, entries.size() - 1);
  }
  if (retryLater) {
    // One timer per scan: the single-slot queue would fold one timer per file into one
    // request anyway.
    s.timers.after(s.periods.retryDelay, [&s] { s.wake.offer(ScanReason::CopyFinished); });
  }
  return entries;
}

// The commit: installs the new cache, file table and snapshot, sets the task, tells the
// user, saves, and wakes the sync worker when there is a scan to upload.
void commitScan(server& s, std::vector<cacheMap::value_type> entries,
                std::vector<std::string> issues, std::shared_ptr<inventory> inv,
                const inventory& oldSnapshot, ScanReason reason, std::size_t folderCount) {
  auto cache = std::make_shared<const cacheMap>(std::move(entries));
  std::vector<trackRecord> tracks;
  tracks.reserve(cache->size());
  for (const auto& [ref, entry] : *cache) tracks.push_back(entry.Metadata);
  std::stable_sort(tracks.begin(), tracks.end(),
                   [](const trackRecord& a, const trackRecord& b) { return a->Ref < b->Ref; });
  inv->Files = std::move(tracks);
  inv->Issues = std::move(issues);
  std::string scanId;
  if (inventoriesDiffer(oldSnapshot, *inv) || forcesNewScanID(reason)) scanId = newScanID();

  std::shared_ptr<const inventory> snapshot = std::move(inv);
  const auto fileCount = static_cast<std::int64_t>(snapshot->Files->size());
  const auto issueCount = static_cast<std::int64_t>(snapshot->Issues->size());
  auto files = std::make_shared<const fileTable>(cache);
  {
    MutexLock lock(s.mu);
    s.files = std::move(files);
    s.state.Cache = std::move(cache);
    s.state.Snapshot = snapshot;
    auto& t = s.state.Task;
    t.LastScan = snapshot->ScannedAt;
    t.Total = fileCount;
    t.Issues = issueCount;
    if (!scanId.empty()) {
      s.state.Pending = pendingScan{scanId, snapshot};
      t.ScanID = scanId;
    }
    if (s.credentials.AccountID <= 0) {
      t.Phase = TaskPhase::Unpaired;
      t.Message = "Connect this computer to sync your music";
    } else if (s.state.Pending) {
      t.Phase = TaskPhase::Syncing;
      t.Message = "Updating your collection";
    } else {
      t.Phase = TaskPhase::Ready;
      t.Message = fmt::format("Watching {} music folder{}", folderCount,
                              plural(static_cast<std::int64_t>(folderCount)));
    }
  }

  addActivity(s, fmt::format("Scan finished: {} files, {} issues", fileCount, issueCount));
  if (!persistState(s)) {
    setTask(s, TaskPhase::Error, "Scan could not be saved locally; it will be retried");
    {
      MutexLock lock(s.mu);
      s.state.Pending.reset();
    }
    s.timers.after(s.periods.retryDelay, [&s] { s.wake.offer(ScanReason::ManualRefresh); });
    return;
  }
  s.syncWake.offer(wakeSignal{});
}

// One scan under scanMu; false when it ended before the commit with nothing built.
bool scanLocked(server& s, ScanReason reason) {
  std::vector<std::string> folders;
  std::string deviceId;
  std::shared_ptr<const cacheMap> oldCache;
  std::shared_ptr<const inventory> oldSnapshot;
  std::stop_token stop;  // the workers' stop signal; none for a scan before they start
  {
    MutexLock lock(s.mu);
    folders = s.config.Folders;
    deviceId = s.config.DeviceID;
    oldCache = s.state.Cache;
    oldSnapshot = s.state.Snapshot;
    stop = s.backgroundContext.get_token();
  }

  auto inv = std::make_shared<inventory>();
  inv->DeviceID = deviceId;
  inv->DeviceName = hostName();
  inv->FolderCount = static_cast<std::int64_t>(folders.size());
  inv->ScannedAt = Time::now();

  scanPlan plan = walkFolders(folders, deviceId, *oldCache);
  testChanges(plan, *oldCache, *oldSnapshot, reason, Time::now(), s.periods.copySettle);
  if (!plan.changed && endsWhenNothingChanged(reason)) return false;
  // Nothing is read or announced once the process is stopping; the next start scans again.
  if (stop.stop_requested()) return false;

  setTask(s, TaskPhase::Indexing, "Reading music details");
  {
    MutexLock lock(s.mu);
    auto& t = s.state.Task;
    t.Total = static_cast<std::int64_t>(plan.candidates.size());
    t.Processed = 0;
    t.NewFiles = plan.newFiles;
    t.Issues = static_cast<std::int64_t>(plan.issues.size());
  }
  if (const std::int64_t n = plan.newFiles; n > 0) {
    addActivity(s, fmt::format("Found {} new song{}; identifying music", n, plural(n)));
    notify(s, "New music found",
           fmt::format(
               "{} new song{} found. Reading tags, then matching artist, album and artwork\u2026",
               n, plural(n)));
  }

  auto entries = indexFiles(s, plan, reason, oldCache, deviceId, stop);
  if (!entries) return false;
  commitScan(s, std::move(*entries), std::move(plan.issues), std::move(inv), *oldSnapshot, reason,
             folders.size());
  return true;
}

}  // namespace

void scanNow(server& s, ScanReason reason) {
  MutexLock scanning(s.scanMu);
  // A scan that built a new cache has freed its walk lists and the old cache by now: give
  // those pages back, or a large first scan keeps them resident for good.
  if (scanLocked(s, reason)) malloc_trim(0);
}

}  // namespace quillmere
