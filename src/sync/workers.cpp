#include "sync/workers.hpp"

namespace quillmere {

// No worker exists yet; only the bookkeeping that later workers rely on is done.
void startBackground(server& s, std::stop_source stop) {
  std::lock_guard lock(s.mu);
  s.backgroundContext = std::move(stop);
  s.backgroundStarted = true;
}

}  // namespace quillmere
