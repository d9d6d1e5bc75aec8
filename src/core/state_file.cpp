#include "core/state_file.hpp"

namespace quillmere {

// The engine state has no saved form yet: every start begins with a fresh state and nothing
// is written.
Status restoreState(server&) { return {}; }
Status persistState(server&) { return {}; }

}  // namespace quillmere
