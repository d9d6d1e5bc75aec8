// Hands the entries a long scan has read so far to the engine state's cache, beside the old
// cache's entries, so that the state saved by the next checkpoint or at shutdown carries them
// and a scan after a quit or a crash finds them unchanged instead of reading them again. The
// task, the scan ID and the snapshot are left alone (the state file names the device of a
// checkpointed cache itself: see persistState). Only the commit changes anything else; the
// next scan tells a checkpointed entry from a committed one by the snapshot.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/server.hpp"

namespace quillmere {

class Checkpoints {
 public:
  using clock = std::chrono::steady_clock;

  Checkpoints(server& s, std::shared_ptr<const cacheMap> oldCache);

  // Notes that entries[index] was read afresh; saves a checkpoint when one is due.
  void read(const std::vector<cacheMap::value_type>& entries, std::size_t index);
  // The same, for the next hand-over alone.
  void add(std::size_t index) { read_.push_back(index); }

  // Installs every entry read so far that no checkpoint has handed over yet, and saves the
  // state when `save` is set.
  void handOver(const std::vector<cacheMap::value_type>& entries, bool save);

 private:
  server& s_;
  std::shared_ptr<const cacheMap> old_;
  std::chrono::milliseconds every_;
  std::size_t files_;
  clock::time_point last_;
  std::vector<std::size_t> read_;  // positions in the scan's entries of the files read afresh
  std::size_t handed_ = 0;         // how many of them the last checkpoint installed
};

}  // namespace quillmere
