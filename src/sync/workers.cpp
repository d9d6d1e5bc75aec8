#include "sync/workers.hpp"

namespace quillmere {

// No worker exists yet: the stop signal is kept for them, and `backgroundStarted` stays false
// so that the inventory route scans on request meanwhile.
void startBackground(server& s, std::stop_source stop) {
  std::lock_guard lock(s.mu);
  s.backgroundContext = std::move(stop);
}

}  // namespace quillmere
