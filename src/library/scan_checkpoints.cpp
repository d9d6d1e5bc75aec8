/*
 * Lays the entries a scan has freshly read over the old cache and installs the result in the
 * engine state, during the scan or when it stops early.
 */
#include "library/scan_checkpoints.hpp"

#include "core/state_file.hpp"

namespace quillmere {

Checkpoints::Checkpoints(server& s, std::shared_ptr<const cacheMap> oldCache)
    : s_(s),
      old_(std::move(oldCache)),
      every_(s.periods.checkpointEvery),
      files_(s.periods.checkpointFiles),
      last_(clock::now()) {}

void Checkpoints::read(const std::vector<cacheMap::value_type>& entries, std::size_t index) {
  add(index);
  // The time is checked only when a file is read; with files_ at 100 and 250 handed over, the
  // 350th read is due.
  if (read_.size() - handed_ >= files_ || clock::now() - last_ >= every_) handOver(entries, true);
}

void Checkpoints::handOver(const std::vector<cacheMap::value_type>& entries, bool save) {
  last_ = clock::now();
  if (read_.size() == handed_) return;
  handed_ = read_.size();
  // Starts from the old cache each time, so all of read_ goes in again, not just the positions
  // after handed_.
  std::vector<cacheMap::value_type> merged;
  merged.reserve(old_->size() + read_.size());
  merged.assign(old_->begin(), old_->end());
  for (std::size_t i : read_) merged.push_back(entries[i]);  // a later entry wins
  // Cache and table are built before locking, which keeps `mu` held only for the two assignments.
  auto cache = std::make_shared<const cacheMap>(std::move(merged));
  auto files = std::make_shared<const fileTable>(cache);
  {
    MutexLock lock(s_.mu);
    s_.library.state.Cache = std::move(cache);
    s_.library.files = std::move(files);
  }
  // A failed save costs only this checkpoint: the commit's save reports its own failure.
  if (save) (void)persistState(s_);
}

}  // namespace quillmere
