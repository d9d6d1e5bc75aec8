// The sorted array behind the scan cache.
#include <algorithm>
#include <stdexcept>

#include "core/engine_state.hpp"

namespace quillmere {

cacheMap::cacheMap(std::vector<value_type> entries) : items_(std::move(entries)) {
  const auto byRef = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  // Scans and state files hand the entries over sorted already; then there is nothing to do.
  if (std::is_sorted(items_.begin(), items_.end(), byRef) &&
      std::adjacent_find(items_.begin(), items_.end(),
                         [](const value_type& a, const value_type& b) {
                           return a.first == b.first;
                         }) == items_.end())
    return;
  std::stable_sort(items_.begin(), items_.end(), byRef);
  // Keep the last of each run of equal references.
  std::vector<value_type> unique;
  unique.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i + 1 < items_.size() && items_[i + 1].first == items_[i].first) continue;
    unique.push_back(std::move(items_[i]));
  }
  items_ = std::move(unique);
}

cacheMap::const_iterator cacheMap::find(std::string_view ref) const {
  auto it = std::lower_bound(
      items_.begin(), items_.end(), ref,
      [](const value_type& item, std::string_view key) { return item.first < key; });
  return it != items_.end() && it->first == ref ? it : items_.end();
}

const cachedEntry& cacheMap::at(std::string_view ref) const {
  auto it = find(ref);
  if (it == end()) throw std::out_of_range("no cache entry for this reference");
  return it->second;
}

}  // namespace quillmere
