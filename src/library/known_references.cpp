// The index of known references (see known_references.hpp): pointers to the cache's entries
// sorted by path, so that a folder's files, asked in the walk's order, are found by moving one
// position forward through it instead of by a search each.
#include "library/known_references.hpp"

#include <algorithm>

#include "library/file_reference.hpp"

namespace quillmere {

void knownReferences::refresh(const std::shared_ptr<const cacheMap>& cache,
                              std::string_view deviceId, crypto::Sha256& h) {
  if (from_.lock() == cache && deviceId_ == deviceId) return;
  from_ = cache;
  deviceId_ = deviceId;
  byPath_.clear();
  if (!cache) return;
  byPath_.reserve(cache->size());
  for (const auto& item : *cache) {
    // An entry whose reference is not that of its path (a state file written by other means)
    // is left to the digest.
    const auto digest = crypto::digestFromHex(item.first);
    if (digest && *digest == referenceDigest(h, deviceId, {item.second.Path.view()}))
      byPath_.push_back(&item);
  }
  std::sort(byPath_.begin(), byPath_.end(), [](folder::entry a, folder::entry b) {
    return a->second.Path.view() < b->second.Path.view();
  });
}

knownReferences::folder knownReferences::below(std::string_view root) const {
  std::string prefix(root);
  if (!prefix.ends_with('/')) prefix += '/';
  const auto first = std::lower_bound(
      byPath_.begin(), byPath_.end(), std::string_view(prefix),
      [](folder::entry e, std::string_view path) { return e->second.Path.view() < path; });
  return folder(std::move(prefix), first, byPath_.end());
}

const cacheMap::value_type* knownReferences::folder::find(std::string_view relative) {
  for (; at_ != end_; ++at_) {
    const std::string_view path = (*at_)->second.Path.view();
    // The index is sorted: past the folder's own paths, nothing more can match.
    if (!path.starts_with(prefix_)) break;
    const auto order = path.substr(prefix_.size()) <=> relative;
    if (order < 0) continue;
    if (order > 0) return nullptr;
    return *at_++;
  }
  end_ = at_;
  return nullptr;
}

crypto::Digest knownReferences::folder::reference(const cacheMap::value_type& entry) {
  // Only entries whose reference was read as a digest are in the index.
  return *crypto::digestFromHex(entry.first.view());
}

}  // namespace quillmere
