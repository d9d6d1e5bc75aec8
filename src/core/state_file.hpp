// Saving and restoring the engine state beside the configuration file.
#pragma once

#include <filesystem>

#include "core/server.hpp"

namespace quillmere {

// Where the engine state of the configuration file at `configPath` is saved.
std::filesystem::path statePath(const std::filesystem::path& configPath);

// Reads the saved engine state into `s` at start, before other tasks run.
Status restoreState(server& s) EXCLUDES(s.mu);
// Writes the engine state; takes `mu` itself. The first failure after a success is logged
// with its reason, and the first success after failures; failures in between are not.
Status persistState(server& s) EXCLUDES(s.persistMu, s.mu);
// persistState for the callers that go on whatever its outcome: the state in memory stays as
// it is and the next write carries it.
void persistStateOrLog(server& s) EXCLUDES(s.persistMu, s.mu);

}  // namespace quillmere
