#include "library/scan_index.hpp"

#include <initializer_list>

#include "library/file_reference.hpp"
#include "library/local_metadata.hpp"
#include "library/scan_probe.hpp"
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

// The entry of a new or changed file, read now; nothing when the file cannot be opened.
std::optional<cachedEntry> indexFresh(const scanCandidate& c, const SharedText& ref,
                                      std::string path, const SharedText& root, ScanProbe& probe,
                                      RepeatedTexts& texts) {
  auto meta = readLocalMetadata(path, c.file->RelativePath);
  if (meta.Unreadable) return std::nullopt;
  cachedEntry e;
  e.Root = root;
  e.Stamp = fileStamp(c.file->SizeBytes, c.file->ModifiedAt);
  inventoryFile m;
  m.Ref = ref;
  meta.moveInto(m, texts);
  m.Format = texts(c.file->Format);
  m.SizeBytes = c.file->SizeBytes;
  probe.probeAudio(path).applyTo(m);
  m.AudioCodec = texts(m.AudioCodec);
  e.Path = path;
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
                                      const timings& periods, Checkpoints& checkpoints,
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
  // Its prober, started at the first file that needs it, ends with this function.
  scanProbeOptions probing;
  probing.deadline = periods.probeDeadline;
  probing.stop = stop;
  ScanProbe probe(probing);
  for (std::size_t k = 0; k < plan.candidates.size(); ++k) {
    if (stop.stop_requested()) {
      // The process is stopping and cannot wait for the rest: keep what was read, commit
      // nothing, and let the next start read the remainder.
      checkpoints.handOver(entries, false);
      return std::nullopt;
    }
    const scanCandidate& c = plan.candidates[k];
    const std::string& root = plan.roots[c.root];
    const std::string hex = crypto::hex(c.ref);
    auto found = oldCache->find(hex);
    const cachedEntry* previous = found == oldCache->end() ? nullptr : &found->second;
    // A known file keeps the text of its reference, shared by its key and its record.
    const SharedText ref = previous ? found->first : SharedText(hex);
    if (!readsFilesStillCopying(reason) &&
        stillCopying(c.file->ModifiedAt, Time::now(), periods.copySettle)) {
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
    const bool fresh = !previous || !stampMatches(previous->Stamp, *c.file);
    if (fresh) {
      auto read =
          indexFresh(c, ref, joinPath(root, c.file->RelativePath), roots[c.root], probe, texts);
      // A probe cut short by the stop signal read nothing: the file stays unread.
      if (stop.stop_requested()) {
        checkpoints.handOver(entries, false);
        return std::nullopt;
      }
      if (!read) {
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
      entry = std::move(*read);
    } else {
      entry = *previous;
      entry.Path = keepIfSame(entry.Path, joinPath(root, c.file->RelativePath));
      entry.Root = roots[c.root];
    }
    // An unchanged file keeps sharing the record it had.
    if (entry.Metadata->FolderRef != folderRefs[c.root] || !entry.Metadata->Available)
      entry.Metadata = withAvailability(*entry.Metadata, folderRefs[c.root], true);
    entries.emplace_back(ref, std::move(entry));
    processed(k + 1);
    if (fresh) checkpoints.read(entries, entries.size() - 1);
  }
  return result;
}


}  // namespace quillmere
