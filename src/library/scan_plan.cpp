// The change test of a scan (see scan_plan.hpp). The candidates are visited in reference
// order beside the old cache and the old snapshot, both sorted by reference, so each entry is
// read once instead of looked up from the top; the same order brings duplicates together.
#include "library/scan_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quillmere {
namespace {

std::int64_t nanosSinceEpoch(const Time& t) {
  return t.unixSeconds * 1'000'000'000 + t.nanos;
}

// Positions of the candidates in ascending order of reference, equal references in walk
// order. Sorted on the references' first eight bytes held beside the positions, so that the
// sort seldom reaches into the candidates themselves.
std::vector<std::uint32_t> referenceOrder(const std::vector<scanCandidate>& candidates) {
  struct Key {
    std::uint64_t prefix;
    std::uint32_t at;
  };
  std::vector<Key> keys(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::uint64_t prefix = 0;
    for (std::size_t b = 0; b < 8; ++b) prefix = prefix << 8 | candidates[i].ref[b];
    keys[i] = {prefix, static_cast<std::uint32_t>(i)};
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

}  // namespace

bool stillCopying(const Time& modified, const Time& now, std::chrono::milliseconds settle) {
  return nanosSinceEpoch(now) - nanosSinceEpoch(modified) <
         std::chrono::duration_cast<std::chrono::nanoseconds>(settle).count();
}

std::string_view formatStamp(stampBuffer& buffer, std::int64_t sizeBytes, const Time& modified) {
  const auto end = fmt::format_to_n(buffer.data(), buffer.size(), "{}:{}:audio-v2", sizeBytes,
                                    nanosSinceEpoch(modified));
  return std::string_view(buffer.data(), end.size);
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
                 const std::set<std::string, std::less<>>* announced) {
  auto& candidates = plan.candidates;
  const std::vector<std::uint32_t> byRef = referenceOrder(candidates);
  std::vector<bool> duplicate(candidates.size());
  std::size_t duplicates = 0;
  for (std::size_t k = 1; k < byRef.size(); ++k) {
    if (candidates[byRef[k]].ref == candidates[byRef[k - 1]].ref) {
      duplicate[byRef[k]] = true;
      ++duplicates;
    }
  }

  const std::size_t oldIssues = oldSnapshot.Issues ? oldSnapshot.Issues->size() : 0;
  bool changed = plan.keptBecameUnavailable ||
                 candidates.size() - duplicates + plan.kept.size() != oldCache.size() ||
                 plan.issues.size() != oldIssues ||
                 static_cast<std::int64_t>(plan.folderCount) != oldSnapshot.FolderCount;
  std::int64_t newFiles = 0;
  auto old = oldCache.begin();
  // A cache entry whose record the snapshot does not hold was handed over by a checkpoint of a
  // scan that never committed.
  static const std::vector<trackRecord> kNoTracks;
  const auto& committed = oldSnapshot.Files ? *oldSnapshot.Files : kNoTracks;
  auto inSnapshot = committed.begin();
  for (const std::uint32_t i : byRef) {
    if (duplicate[i]) continue;
    const scanCandidate& c = candidates[i];
    const auto hex = crypto::hexDigest(c.ref);
    const std::string_view ref(hex.data(), hex.size());
    while (old != oldCache.end() && std::string_view(old->first) < ref) ++old;
    while (inSnapshot != committed.end() && std::string_view((*inSnapshot)->Ref) < ref)
      ++inSnapshot;
    const bool known = old != oldCache.end() && old->first == ref;
    const bool listed = inSnapshot != committed.end() && (*inSnapshot)->Ref == ref;
    if (!known || !listed) {
      changed = true;
      const bool told = !known && announced != nullptr && announced->contains(ref);
      if (!told &&
          (readsFilesStillCopying(reason) || !stillCopying(c.file->ModifiedAt, now, settle)))
        ++newFiles;
    } else if (!stampMatches(old->second.Stamp, *c.file) || !old->second.Metadata->Available ||
               *inSnapshot != old->second.Metadata) {
      changed = true;
    }
  }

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
