// The change test of a scan (see scan_plan.hpp). A candidate the walk found at the path of a
// cache entry is told by that entry alone when the snapshot lists just the cache's records;
// the others are visited in reference order beside the old cache and the old snapshot, both
// sorted by reference, so each entry is read once instead of looked up from the top.
#include "library/scan_plan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace quillmere {
namespace {

std::int64_t nanosSinceEpoch(const Time& t) {
  return t.unixSeconds * 1'000'000'000 + t.nanos;
}

// Positions `which` of the candidates in ascending order of reference, equal references in
// walk order. Sorted on the references' first eight bytes held beside the positions, so that
// the sort seldom reaches into the candidates themselves.
std::vector<std::uint32_t> referenceOrder(const std::vector<scanCandidate>& candidates,
                                          const std::vector<std::uint32_t>& which) {
  struct Key {
    std::uint64_t prefix;
    std::uint32_t at;
  };
  std::vector<Key> keys(which.size());
  for (std::size_t i = 0; i < which.size(); ++i) {
    std::uint64_t prefix = 0;
    for (std::size_t b = 0; b < 8; ++b) prefix = prefix << 8 | candidates[which[i]].ref[b];
    keys[i] = {prefix, which[i]};
  }
  std::sort(keys.begin(), keys.end(), [&candidates](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (const auto order = candidates[a.at].ref <=> candidates[b.at].ref; order != 0)
      return order < 0;
    return a.at < b.at;
  });
  std::vector<std::uint32_t> order(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].at;
  return order;
}

// Whether the snapshot lists exactly the cache's records, in the same order (both by
// reference): the state an unchanged library is in from one scan to the next.
bool snapshotIsCache(const std::vector<trackRecord>& committed, const cacheMap& cache) {
  if (committed.size() != cache.size()) return false;
  auto entry = cache.begin();
  for (const trackRecord& record : committed) {
    if (record != entry->second.Metadata || record->Ref != entry->first) return false;
    ++entry;
  }
  return true;
}

}  // namespace

bool stillCopying(const Time& modified, const Time& now, std::chrono::milliseconds settle) {
  return nanosSinceEpoch(now) - nanosSinceEpoch(modified) <
         std::chrono::duration_cast<std::chrono::nanoseconds>(settle).count();
}

std::string_view formatStamp(stampBuffer& buffer, std::int64_t sizeBytes, const Time& modified) {
  // Written by hand rather than through a format string: the change test writes one for every
  // file of the library at every scan.
  constexpr std::size_t kNumberChars = 20;  // "-9223372036854775808"
  constexpr std::string_view kSuffix = ":audio-v2";
  static_assert(2 * kNumberChars + 1 + kSuffix.size() <= std::tuple_size_v<stampBuffer>);
  char* at = buffer.data();
  at = std::to_chars(at, at + kNumberChars, sizeBytes).ptr;
  *at++ = ':';
  at = std::to_chars(at, at + kNumberChars, nanosSinceEpoch(modified)).ptr;
  at = std::copy(kSuffix.begin(), kSuffix.end(), at);
  return std::string_view(buffer.data(), static_cast<std::size_t>(at - buffer.data()));
}

std::string fileStamp(std::int64_t sizeBytes, const Time& modified) {
  stampBuffer buffer;
  return std::string(formatStamp(buffer, sizeBytes, modified));
}

bool stampMatches(std::string_view stamp, const libraryscan::File& f) {
  stampBuffer buffer;
  return stamp == formatStamp(buffer, f.SizeBytes, f.ModifiedAt);
}

void testChanges(scanPlan& plan, const cacheMap& oldCache, const inventory& oldSnapshot,
                 ScanReason reason, const Time& now, std::chrono::milliseconds settle,
                 const unreadableBefore* unreadable) {
  auto& candidates = plan.candidates;
  // A cache entry whose record the snapshot does not hold was handed over by a checkpoint of a
  // scan that never committed.
  static const std::vector<trackRecord> kNoTracks;
  const auto& committed = oldSnapshot.Files ? *oldSnapshot.Files : kNoTracks;
  std::vector<bool> duplicate(candidates.size());
  std::size_t duplicates = 0;
  bool changed = false;
  std::int64_t newFiles = 0;
  // Files that still cannot be opened, with the stamp they had when they first could not:
  // each is left as the last scan left it, with its issue, and the cache holds a record for
  // it only when it had one before.
  std::size_t stillClosed = 0, stillClosedUncached = 0;
  auto staysClosed = [unreadable](std::string_view ref, const libraryscan::File& file) {
    if (unreadable == nullptr) return false;
    const auto found = unreadable->closed.find(ref);
    return found != unreadable->closed.end() && stampMatches(found->second, file);
  };

  // Files the walk found at the path of a cache entry: when the snapshot lists just the
  // cache's records, such a file is known and listed, and only its stamp and availability can
  // have changed. The first candidate to reach an entry takes it; a later one is the same
  // file reached through another folder.
  const bool byPath = snapshotIsCache(committed, oldCache);
  std::vector<bool> taken(oldCache.size());
  std::vector<std::uint32_t> byReference;  // the others, told beside the cache by reference
  for (std::uint32_t i = 0; i < candidates.size(); ++i) {
    const scanCandidate& c = candidates[i];
    if (!byPath || c.known == 0) {
      byReference.push_back(i);
      continue;
    }
    const std::size_t at = c.known - 1;
    if (taken[at]) {
      duplicate[i] = true;
      ++duplicates;
      continue;
    }
    taken[at] = true;
    const auto& [ref, entry] = oldCache.begin()[static_cast<std::ptrdiff_t>(at)];
    if (stampMatches(entry.Stamp, *c.file) && entry.Metadata->Available) continue;
    if (staysClosed(ref, *c.file)) {
      ++stillClosed;
    } else {
      changed = true;
    }
  }

  // The rest in order of reference beside the old cache and the old snapshot, both sorted by
  // reference; the same order brings duplicates together.
  const std::vector<std::uint32_t> ordered = referenceOrder(candidates, byReference);
  auto old = oldCache.begin();
  auto inSnapshot = committed.begin();
  for (std::size_t k = 0; k < ordered.size(); ++k) {
    const std::uint32_t i = ordered[k];
    const scanCandidate& c = candidates[i];
    const auto hex = crypto::hexDigest(c.ref);
    const std::string_view ref(hex.data(), hex.size());
    while (old != oldCache.end() && std::string_view(old->first) < ref) ++old;
    const bool known = old != oldCache.end() && old->first == ref;
    if ((k > 0 && c.ref == candidates[ordered[k - 1]].ref) ||
        (known && taken[static_cast<std::size_t>(old - oldCache.begin())])) {
      duplicate[i] = true;
      ++duplicates;
      continue;
    }
    while (inSnapshot != committed.end() && std::string_view((*inSnapshot)->Ref) < ref)
      ++inSnapshot;
    const bool listed = inSnapshot != committed.end() && (*inSnapshot)->Ref == ref;
    if (!known && staysClosed(ref, *c.file)) {
      ++stillClosed;
      ++stillClosedUncached;
    } else if (!known || !listed) {
      changed = true;
      const bool told = !known && unreadable != nullptr && unreadable->told.contains(ref);
      if (!told &&
          (readsFilesStillCopying(reason) || !stillCopying(c.file->ModifiedAt, now, settle)))
        ++newFiles;
    } else if (*inSnapshot != old->second.Metadata) {
      changed = true;
    } else if (!stampMatches(old->second.Stamp, *c.file) || !old->second.Metadata->Available) {
      if (staysClosed(ref, *c.file)) {
        ++stillClosed;
      } else {
        changed = true;
      }
    }
  }

  const std::size_t oldIssues = oldSnapshot.Issues ? oldSnapshot.Issues->size() : 0;
  if (plan.keptBecameUnavailable ||
      candidates.size() - duplicates - stillClosedUncached + plan.kept.size() != oldCache.size() ||
      plan.issues.size() + stillClosed != oldIssues ||
      static_cast<std::int64_t>(plan.folderCount) != oldSnapshot.FolderCount)
    changed = true;

  if (duplicates > 0) {
    std::size_t unique = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (duplicate[i]) continue;
      // Moving a candidate onto itself would empty its relative path.
      if (unique != i) candidates[unique] = std::move(candidates[i]);
      ++unique;
    }
    candidates.resize(unique);
  }
  plan.changed = changed;
  plan.newFiles = newFiles;
}

}  // namespace quillmere
