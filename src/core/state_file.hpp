// Saving and restoring the engine state beside the configuration file.
#pragma once

#include "core/server.hpp"

namespace quillmere {

// Reads the saved engine state into `s` at start, before other tasks run.
Status restoreState(server& s) EXCLUDES(s.mu);
// Writes the engine state; takes `mu` itself.
Status persistState(server& s) EXCLUDES(s.persistMu, s.mu);
// persistState for the callers that go on whatever its outcome: the state in memory stays as
// it is and the next write carries it, so a failure is logged once, with its reason.
void persistStateOrLog(server& s) EXCLUDES(s.persistMu, s.mu);

}  // namespace quillmere
