// Saving and restoring the engine state beside the configuration file.
#pragma once

#include "core/server.hpp"

namespace quillmere {

// Reads the saved engine state into `s` at start, before other tasks run.
Status restoreState(server& s) EXCLUDES(s.mu);
// Writes the engine state; takes `mu` itself.
Status persistState(server& s) EXCLUDES(s.persistMu, s.mu);

}  // namespace quillmere
