#include "library/scan_engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>

#include "core/state_codec.hpp"
#include "core/state_file.hpp"
#include "core/status.hpp"
#include "library/file_reference.hpp"
#include "library/folder_walk.hpp"
#include "library/known_references.hpp"
#include "library/scan_checkpoints.hpp"
#include "library/scan_index.hpp"
#include "library/scan_plan.hpp"
#include "platform/system_info.hpp"
#include "util/crypto.hpp"
#include "util/folder_path.hpp"
#include "util/json_writer.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kFolderInaccessible =
    "A selected music folder is inaccessible. Previous file records retained.";
// The digest of fileReference(deviceId, joinPath(root, relative)), without building the path.
crypto::Digest referenceOf(crypto::Sha256& h, std::string_view deviceId, std::string_view root,
                           std::string_view relative) {
  return referenceDigest(h, deviceId, {root, root.ends_with('/') ? "" : "/", relative});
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

// Keeps the old cache's entries that `belongs` picks, marked unavailable: their files cannot
// be reached now, and they come back without being read again when they can.
template <class Belongs>
void keepUnreachable(scanPlan& plan, const cacheMap& oldCache, Belongs&& belongs) {
  for (const auto& [ref, entry] : oldCache) {
    if (!belongs(entry)) continue;
    cachedEntry copy = entry;
    if (copy.Metadata->Available) {
      plan.keptBecameUnavailable = true;
      copy.Metadata = withAvailability(*copy.Metadata, copy.Metadata->FolderRef, false);
    }
    plan.kept.emplace_back(ref, std::move(copy));
  }
}

// Whether a folder that the walk found without a single audio file is a drive that is not
// mounted: it held audio files at the last scan, and now lies on another file system than
// then (a mount point without its drive always does). Only for a folder whose file system
// was never recorded does an empty directory, the mount point left behind, count instead:
// where it was recorded, an empty folder on the same file system is one its owner emptied.
bool looksUnmounted(const libraryscan::ScanResult& walked, bool heldAudio,
                    std::optional<std::int64_t> lastDevice) {
  if (!walked.Files.empty() || !heldAudio) return false;
  if (lastDevice) return *lastDevice != static_cast<std::int64_t>(walked.Device);
  return walked.RootEmpty;
}

// The old entries below the items of `walked` that could not be read (a folder that cannot be
// listed, a file whose details cannot be read), which this walk did not find again.
void keepBelowIssues(scanPlan& plan, const cacheMap& oldCache, const std::string& folder,
                     const libraryscan::ScanResult& walked, std::size_t firstCandidate) {
  std::set<std::string_view> found;
  for (std::size_t i = firstCandidate; i < plan.candidates.size(); ++i)
    found.insert(plan.candidates[i].file->RelativePath);
  const std::string prefix = walked.Root.ends_with('/') ? walked.Root : walked.Root + "/";
  keepUnreachable(plan, oldCache, [&](const cachedEntry& entry) {
    if (entry.Root != walked.Root && entry.Root != folder) return false;
    if (!entry.Path.view().starts_with(prefix)) return false;
    const std::string_view relative = entry.Path.view().substr(prefix.size());
    if (found.contains(relative)) return false;
    return std::any_of(walked.Issues.begin(), walked.Issues.end(), [&](const auto& issue) {
      const std::string_view item = issue.RelativePath;
      return relative == item || (relative.size() > item.size() && relative.starts_with(item) &&
                                  relative[item.size()] == '/');
    });
  });
}

// The walk: every configured folder, or, for one that cannot be walked, its old entries.
// The candidates' list is the buffers' own, handed back by the end of the scan (GiveBack).
scanPlan walkFolders(const std::vector<std::string>& folders, const std::string& deviceId,
                     const std::shared_ptr<const cacheMap>& lastCache,
                     const std::map<std::string, std::int64_t>& lastDevices, scanBuffers& buffers) {
  const cacheMap& oldCache = *lastCache;
  crypto::Sha256 hash;  // one context for the reference of every file not known by its path
  buffers.known.refresh(lastCache, deviceId, hash);
  scanPlan plan;
  plan.folderCount = folders.size();
  plan.candidates = std::move(buffers.candidates);
  plan.candidates.clear();
  // Candidates point into the walks: the list of walks never grows while they are made.
  if (buffers.walks.size() < folders.size()) buffers.walks.resize(folders.size());
  std::size_t walksUsed = 0;
  for (const auto& folder : folders) {
    const auto last = lastDevices.find(folder);
    const std::optional<std::int64_t> lastDevice =
        last == lastDevices.end() ? std::nullopt : std::optional(last->second);
    // A folder that is not walked leaves its place to the next one.
    libraryscan::ScanResult& walked = buffers.walks[walksUsed];
    const bool reached = libraryscan::ScanInto(folder, walked).has_value();
    // Only a folder without a single song needs the look through the old cache.
    if (reached && walked.Files.empty()) {
      const std::string& root = walked.Root;
      const bool heldAudio =
          std::any_of(oldCache.begin(), oldCache.end(), [&](const cacheMap::value_type& e) {
            return e.second.Root == folder || e.second.Root == root;
          });
      if (looksUnmounted(walked, heldAudio, lastDevice)) {
        plan.issues.emplace_back(kFolderInaccessible);
        keepUnreachable(plan, oldCache, [&](const cachedEntry& entry) {
          return entry.Root == folder || entry.Root == root;
        });
        if (lastDevice) plan.folderDevices[folder] = *lastDevice;
        continue;
      }
    }
    if (!reached) {
      plan.issues.emplace_back(kFolderInaccessible);
      keepUnreachable(plan, oldCache,
                      [&](const cachedEntry& entry) { return entry.Root == folder; });
      if (lastDevice) plan.folderDevices[folder] = *lastDevice;
      continue;
    }
    ++walksUsed;
    plan.folderDevices[folder] = static_cast<std::int64_t>(walked.Device);
    plan.roots.push_back(walked.Root);
    const std::string& root = plan.roots.back();
    const auto rootIndex = static_cast<std::uint32_t>(plan.roots.size() - 1);
    const std::size_t firstCandidate = plan.candidates.size();
    plan.candidates.reserve(plan.candidates.size() + walked.Files.size());
    auto known = buffers.known.below(root);
    for (const auto& f : walked.Files) {
      if (const cacheMap::value_type* entry = known.find(f.RelativePath)) {
        plan.candidates.push_back({known.reference(*entry), &f, rootIndex,
                                   static_cast<std::uint32_t>(entry - &*oldCache.begin()) + 1});
      } else {
        plan.candidates.push_back(
            {referenceOf(hash, deviceId, root, f.RelativePath), &f, rootIndex});
      }
    }
    plan.issues.insert(plan.issues.end(), walked.Issues.size(), std::string(kItemUnreadable));
    if (!walked.Issues.empty()) keepBelowIssues(plan, oldCache, folder, walked, firstCandidate);
  }
  return plan;
}

// Hands the candidates' list back to the buffers and empties the walks, keeping the memory of
// both, on every way out of a scan.
class GiveBack {
 public:
  GiveBack(scanPlan& plan, scanBuffers& buffers) : plan_(plan), buffers_(buffers) {}
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;
  ~GiveBack() {
    plan_.candidates.clear();
    buffers_.candidates = std::move(plan_.candidates);
    for (auto& walk : buffers_.walks) {
      walk.Files.clear();
      walk.Issues.clear();
    }
  }

 private:
  scanPlan& plan_;
  scanBuffers& buffers_;
};

constexpr std::string_view kNotSaved = "Scan could not be saved locally; it will be retried";

// The phase and message of a committed scan: not paired, an upload waiting, or watching.
void setCommittedPhase(libraryPart& library, const accountPart& account, std::size_t folderCount) {
  auto& t = library.state.Task;
  if (account.credentials.AccountID <= 0) {
    t.Phase = TaskPhase::Unpaired;
    t.Message = account.credentialLocked ? std::string(kUnlockKeyringMessage)
                                         : "Connect this computer to sync your music";
  } else if (library.state.Pending) {
    t.Phase = TaskPhase::Syncing;
    t.Message = "Updating your collection";
  } else {
    t.Phase = TaskPhase::Ready;
    t.Message = fmt::format("Watching {} music folder{}", folderCount,
                            plural(static_cast<std::int64_t>(folderCount)));
  }
}

// Saves the state a scan committed. A failure shows in the task and is tried again after a
// pause that doubles from periods.retryDelay up to periods.saveRetryLongest, without another
// scan: what was scanned, the pending upload included, stays in memory meanwhile and is
// what the retry saves. The upload waits for the save (syncPending), so the task keeps the
// failure's message until a save succeeds; then it shows the committed phase again and the
// sync worker is woken.
void saveScan(server& s) {
  const bool saved = persistState(s).has_value();
  std::optional<std::chrono::milliseconds> retryIn;
  {
    MutexLock lock(s.mu);
    auto& retry = s.library.saveRetry;
    if (saved) {
      const bool wasFailing = retry.failing;
      retry = {};
      if (wasFailing && s.library.state.Task.Phase == TaskPhase::Error &&
          s.library.state.Task.Message == kNotSaved)
        setCommittedPhase(s.library, s.account, s.config.Folders.size());
    } else {
      s.library.state.Task.Phase = TaskPhase::Error;
      s.library.state.Task.Message = std::string(kNotSaved);
      retry.failing = true;
      if (!retry.armed) {
        retry.delay = retry.delay.count() == 0
                          ? s.periods.retryDelay
                          : std::min(retry.delay * 2, s.periods.saveRetryLongest);
        retry.armed = true;
        retryIn = retry.delay;
      }
    }
  }
  if (saved) {
    s.syncWake.offer(wakeSignal{});
  } else if (retryIn) {
    s.timers.after(*retryIn, [&s] {
      {
        MutexLock lock(s.mu);
        s.library.saveRetry.armed = false;
        // A save since then (an upload step's, a later scan's) has mended it already.
        if (!s.library.saveRetry.failing) return;
      }
      saveScan(s);
    });
  }
}

// The commit: installs the new cache, file table and snapshot, sets the task, tells the
// user, saves, and wakes the sync worker when there is a scan to upload.
void commitScan(server& s, std::vector<cacheMap::value_type> entries,
                std::vector<std::string> issues, std::shared_ptr<inventory> inv,
                const inventory& oldSnapshot, ScanReason reason, std::size_t folderCount,
                std::map<std::string, std::int64_t> folderDevices) {
  auto cache = std::make_shared<const cacheMap>(std::move(entries));
  std::vector<trackRecord> tracks;
  tracks.reserve(cache->size());
  for (const auto& [ref, entry] : *cache) tracks.push_back(entry.Metadata);
  std::stable_sort(tracks.begin(), tracks.end(),
                   [](const trackRecord& a, const trackRecord& b) { return a->Ref < b->Ref; });
  inv->Files = std::move(tracks);
  inv->Issues = std::move(issues);
  const bool uploadNeeded = inventoriesDiffer(oldSnapshot, *inv) || forcesNewScanID(reason);
  // Made outside `mu` in case the commit finds an upload owed to a newly paired account.
  std::string scanId = newScanID();

  std::shared_ptr<const inventory> snapshot = std::move(inv);
  const auto fileCount = static_cast<std::int64_t>(snapshot->Files->size());
  const auto issueCount = static_cast<std::int64_t>(snapshot->Issues->size());
  auto files = std::make_shared<const fileTable>(cache);
  {
    MutexLock lock(s.mu);
    s.library.files = std::move(files);
    s.library.state.Cache = std::move(cache);
    s.library.state.Snapshot = snapshot;
    auto& t = s.library.state.Task;
    t.LastScan = snapshot->ScannedAt;
    t.Total = fileCount;
    t.Issues = issueCount;
    // An owed upload is settled by the pending scan when there is one: it carries this same
    // inventory, since any change would have made a new scan ID.
    if (!uploadNeeded && !(s.library.state.UploadOwed && !s.library.state.Pending)) scanId.clear();
    if (!scanId.empty()) {
      s.library.state.Pending = pendingScan{scanId, snapshot};
      t.ScanID = scanId;
    }
    s.library.state.FolderDevices = std::move(folderDevices);
    setCommittedPhase(s.library, s.account, folderCount);
    s.library.saveRetry.unsaved = true;  // until saveScan has written it
  }

  addActivity(s, fmt::format("Scan finished: {} files, {} issues", fileCount, issueCount));
  saveScan(s);
}

// Tells the user of the files the index left unread, as issues of the scan, remembers the
// ones that could not be opened, and scans again once the files still being copied settle.
void noteUnread(server& s, const scanPlan& plan, const indexResult& indexed,
                std::vector<std::string>& issues) {
  bool retryLater = false;
  for (const indexProblem problem : indexed.problems) {
    issues.emplace_back(issueText(problem));
    retryLater = retryLater || problem == indexProblem::stillCopying;
  }
  if (retryLater) {
    // One timer per scan: the single-slot queue would fold one timer per file into one
    // request anyway.
    s.timers.after(s.periods.retryDelay, [&s] { s.wake.offer(ScanReason::CopyFinished); });
  }
  std::map<std::string, unreadableFile, std::less<>> unreadable;
  if (!indexed.unreadable.empty()) {
    std::set<crypto::Digest> closed;
    for (const auto& ref : indexed.unreadable)
      if (auto digest = crypto::digestFromHex(ref)) closed.insert(*digest);
    for (const scanCandidate& c : plan.candidates) {
      if (!closed.contains(c.ref)) continue;
      unreadable.emplace(crypto::hex(c.ref),
                         unreadableFile{joinPath(plan.roots[c.root], c.file->RelativePath),
                                        fileStamp(c.file->SizeBytes, c.file->ModifiedAt)});
    }
  }
  MutexLock lock(s.mu);
  s.library.unreadableFiles = std::move(unreadable);
}

// The files earlier scans could not open, each tried once more now: one that opens is a
// change and is read by this scan, one that does not stays as it was while its stamp holds.
unreadableBefore tryUnreadable(const std::map<std::string, unreadableFile, std::less<>>& files) {
  unreadableBefore before;
  for (const auto& [ref, file] : files) {
    before.told.insert(ref);
    const UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) before.closed.emplace(ref, file.stamp);
  }
  return before;
}

// One scan under scanMu; false when it ended before the commit with nothing built.
bool scanLocked(server& s, ScanReason reason, scanBuffers& buffers) {
  std::vector<std::string> folders;
  std::string deviceId;
  std::shared_ptr<const cacheMap> oldCache;
  std::shared_ptr<const inventory> oldSnapshot;
  std::map<std::string, std::int64_t> oldDevices;
  std::map<std::string, unreadableFile, std::less<>> unreadable;
  std::stop_token stop;  // the workers' stop signal; none for a scan before they start
  {
    MutexLock lock(s.mu);
    folders = s.config.Folders;
    deviceId = s.config.DeviceID;
    oldCache = s.library.state.Cache;
    oldSnapshot = s.library.state.Snapshot;
    oldDevices = s.library.state.FolderDevices;
    unreadable = s.library.unreadableFiles;
    stop = s.background.context.get_token();
  }

  auto inv = std::make_shared<inventory>();
  inv->DeviceID = deviceId;
  inv->DeviceName = hostName();
  inv->FolderCount = static_cast<std::int64_t>(folders.size());
  inv->ScannedAt = Time::now();

  scanPlan plan = walkFolders(folders, deviceId, oldCache, oldDevices, buffers);
  const GiveBack giveBack(plan, buffers);
  const unreadableBefore before = tryUnreadable(unreadable);
  testChanges(plan, *oldCache, *oldSnapshot, reason, Time::now(), s.periods.copySettle, &before);
  // A folder first seen on its file system is worth remembering, even in a library that is
  // otherwise unchanged: it is what tells a drive not mounted later on.
  if (plan.folderDevices != oldDevices) plan.changed = true;
  if (!plan.changed && endsWhenNothingChanged(reason)) return false;
  // Nothing is read or announced once the process is stopping; the next start scans again.
  if (stop.stop_requested()) return false;

  setTask(s, TaskPhase::Indexing, "Reading music details");
  {
    MutexLock lock(s.mu);
    auto& t = s.library.state.Task;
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

  Checkpoints checkpoints(s, oldCache);
  auto indexed = indexFiles(plan, reason, oldCache, deviceId, stop, s.periods, s.probeChoiceLog,
                            checkpoints, [&s](std::size_t processed) {
                              MutexLock lock(s.mu);
                              s.library.state.Task.Processed = static_cast<std::int64_t>(processed);
                            });
  if (!indexed) return false;
  noteUnread(s, plan, *indexed, plan.issues);
  commitScan(s, std::move(indexed->entries), std::move(plan.issues), std::move(inv), *oldSnapshot,
             reason, folders.size(), std::move(plan.folderDevices));
  return true;
}

}  // namespace

void scanNow(server& s, ScanReason reason, scanBuffers& buffers) {
  MutexLock scanning(s.scanMu);
  // A scan that built a new cache has freed the old cache and its own scratch by now: give
  // those pages back, or a large first scan keeps them resident for good.
  if (scanLocked(s, reason, buffers)) malloc_trim(0);
}

void scanNow(server& s, ScanReason reason) {
  scanBuffers buffers;
  scanNow(s, reason, buffers);
}

}  // namespace quillmere
