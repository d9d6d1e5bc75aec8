#include "library/scan_index.hpp"

#include <deque>
#include <initializer_list>

#include "library/file_reference.hpp"
#include "library/local_metadata.hpp"
#include "library/scan_readers.hpp"
#include "util/crypto.hpp"
#include "util/folder_path.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kStillCopying =
    "A music file is still being copied; it will be retried.";

// The texts that repeat from track to track, each held once for the whole library: the pool
// starts with those of the old cache, so a new track by a known artist shares that artist's
// text with the tracks already there.
class RepeatedTexts {
 public:
  explicit RepeatedTexts(const cacheMap& oldCache) : old_(oldCache) {}

  SharedText operator()(std::string_view text) {
    seed();
    return pool_.intern(text);
  }

 private:
  void seed() {
    if (seeded_) return;
    seeded_ = true;
    for (const auto& [ref, entry] : old_) {
      const inventoryFile& m = *entry.Metadata;
      for (const SharedText* t : {&entry.Root, &m.FolderRef, &m.Artist, &m.Album, &m.MetadataSource,
                                  &m.Format, &m.AudioCodec})
        pool_.internShared(*t);
    }
  }

  const cacheMap& old_;
  TextPool pool_;
  bool seeded_ = false;
};

// What the index does with a candidate, decided when it first looks at it: ahead of the index,
// so that the readers have the file in time.
enum class step { reuse, read, stillCopying };

struct lookedAt {
  SharedText ref;               // a known file keeps the text of its reference
  const cachedEntry* previous;  // its entry in the old cache, if any
  step what;
};

// At most this many candidates are looked at ahead of the index: a long run of unchanged files
// between two files to read costs no more memory than this.
constexpr std::size_t kLookAheadMost = 4096;

// The entry of a new or changed file, from its read.
cachedEntry freshEntry(const scanCandidate& c, const SharedText& ref, std::string path,
                       const SharedText& root, const SharedText& folderRef, fileRead read,
                       RepeatedTexts& texts) {
  cachedEntry e;
  e.Root = root;
  e.Stamp = fileStamp(c.file->SizeBytes, c.file->ModifiedAt);
  inventoryFile m;
  m.Ref = ref;
  read.tags.moveInto(m, texts);
  m.Format = texts(c.file->Format);
  m.SizeBytes = c.file->SizeBytes;
  read.audio.applyTo(m);
  m.AudioCodec = texts(m.AudioCodec);
  m.FolderRef = folderRef;
  m.Available = true;
  e.Path = std::move(path);
  e.Metadata = std::make_shared<const inventoryFile>(std::move(m));
  return e;
}

// `text`, sharing the old value when it holds the same bytes (most paths stay as they were).
SharedText keepIfSame(const SharedText& old, std::string_view text) {
  return old == text ? old : SharedText(text);
}

}  // namespace

std::string_view issueText(indexProblem problem) {
  switch (problem) {
    case indexProblem::stillCopying:
      return kStillCopying;
    case indexProblem::unreadable:
      return kItemUnreadable;
  }
  return kItemUnreadable;
}

trackRecord withAvailability(const inventoryFile& m, const SharedText& folderRef, bool available) {
  auto copy = std::make_shared<inventoryFile>(m);
  copy->FolderRef = folderRef;
  copy->Available = available;
  return copy;
}

std::optional<indexResult> indexFiles(scanPlan& plan, ScanReason reason,
                                      const std::shared_ptr<const cacheMap>& oldCache,
                                      const std::string& deviceId, std::stop_token stop,
                                      const timings& periods, LogWhenChanged& probeChoiceLog,
                                      Checkpoints& checkpoints,
                                      const std::function<void(std::size_t)>& processed) {
  indexResult result;
  std::vector<cacheMap::value_type>& entries = result.entries;
  entries = std::move(plan.kept);
  entries.reserve(entries.size() + plan.candidates.size());
  RepeatedTexts texts(*oldCache);
  std::vector<SharedText> roots, folderRefs;
  for (const auto& root : plan.roots) {
    roots.push_back(texts(root));
    folderRefs.push_back(texts(folderReference(deviceId, root)));
  }
  // Their probers, each started at the first file its reader reads, end with this function.
  scanProbeOptions probing;
  probing.deadline = periods.probeDeadline;
  probing.stop = stop;
  probing.choiceLog = &probeChoiceLog;
  ScanReaders readers(scanReaderCount(), std::move(probing));

  // The candidates looked at but not yet indexed, from position `looked - ahead.size()` on.
  const std::size_t count = plan.candidates.size();
  std::deque<lookedAt> ahead;
  std::size_t looked = 0;
  auto lookAhead = [&] {
    while (looked < count && ahead.size() < kLookAheadMost && !readers.full()) {
      const scanCandidate& c = plan.candidates[looked++];
      const std::string hex = crypto::hex(c.ref);
      auto found = oldCache->find(hex);
      const cachedEntry* previous = found == oldCache->end() ? nullptr : &found->second;
      lookedAt at{previous ? found->first : SharedText(hex), previous, step::reuse};
      if (!readsFilesStillCopying(reason) &&
          stillCopying(c.file->ModifiedAt, Time::now(), periods.copySettle)) {
        at.what = step::stillCopying;
      } else if (!previous || !stampMatches(previous->Stamp, *c.file)) {
        at.what = step::read;
        readers.add(joinPath(plan.roots[c.root], c.file->RelativePath), c.file->RelativePath);
      }
      ahead.push_back(std::move(at));
    }
  };
  // The process is stopping and cannot wait for the rest: keep what was read, the files the
  // readers finished ahead of the index included, commit nothing, and let the next start read
  // the remainder.
  auto stopped = [&] {
    auto finished = readers.finished();
    const std::size_t first = looked - ahead.size();
    std::size_t reads = 0, next = 0;
    for (std::size_t i = 0; i < ahead.size() && next < finished.size(); ++i) {
      if (ahead[i].what != step::read || reads++ != finished[next].first) continue;
      fileRead& read = finished[next++].second;
      if (read.tags.Unreadable) continue;
      const scanCandidate& c = plan.candidates[first + i];
      entries.emplace_back(
          ahead[i].ref,
          freshEntry(c, ahead[i].ref, joinPath(plan.roots[c.root], c.file->RelativePath),
                     roots[c.root], folderRefs[c.root], std::move(read), texts));
      checkpoints.add(entries.size() - 1);
    }
    checkpoints.handOver(entries, false);
  };

  for (std::size_t k = 0; k < count; ++k) {
    if (stop.stop_requested()) {
      stopped();
      return std::nullopt;
    }
    lookAhead();
    lookedAt at = std::move(ahead.front());
    ahead.pop_front();
    const scanCandidate& c = plan.candidates[k];
    const std::string& root = plan.roots[c.root];
    const SharedText& ref = at.ref;
    const cachedEntry* previous = at.previous;
    if (at.what == step::stillCopying) {
      result.problems.push_back(indexProblem::stillCopying);
      if (previous) {
        cachedEntry copy = *previous;
        // The cache holds paths in their JSON form (invalid UTF-8 replaced); the file found
        // now has the real name, which is what must be opened later.
        copy.Path = keepIfSame(copy.Path, joinPath(root, c.file->RelativePath));
        copy.Root = roots[c.root];
        entries.emplace_back(ref, std::move(copy));
      }
      continue;
    }
    cachedEntry entry;
    const bool fresh = at.what == step::read;
    if (fresh) {
      fileRead read = readers.take();
      if (read.cutShort) {
        stopped();
        return std::nullopt;
      }
      if (read.tags.Unreadable) {
        // Gone since the walk, or unreadable (no permission, a failing disk): nothing of it is
        // cached under its new stamp, so the next scan reads it. A record it had stays, out
        // of reach for now, under its old stamp.
        result.problems.push_back(indexProblem::unreadable);
        result.unreadable.push_back(ref.str());
        if (previous) {
          cachedEntry kept = *previous;
          if (kept.Metadata->Available)
            kept.Metadata = withAvailability(*kept.Metadata, kept.Metadata->FolderRef, false);
          entries.emplace_back(ref, std::move(kept));
        }
        processed(k + 1);
        continue;
      }
      entry = freshEntry(c, ref, joinPath(root, c.file->RelativePath), roots[c.root],
                         folderRefs[c.root], std::move(read), texts);
    } else {
      entry = *previous;
      entry.Path = keepIfSame(entry.Path, joinPath(root, c.file->RelativePath));
      entry.Root = roots[c.root];
    }
    // An unchanged file keeps sharing the record it had.
    if (entry.Metadata->FolderRef != folderRefs[c.root] || !entry.Metadata->Available)
      entry.Metadata = withAvailability(*entry.Metadata, folderRefs[c.root], true);
    entries.emplace_back(ref, std::move(entry));
    // Saved before it is counted: a file counted as processed is in the checkpoint when due.
    if (fresh) checkpoints.read(entries, entries.size() - 1);
    processed(k + 1);
  }
  return result;
}

}  // namespace quillmere
