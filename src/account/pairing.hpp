// The account credential: loading it at start.
#pragma once

#include "core/server.hpp"

namespace quillmere {

// Loads the stored credential into `s` at start, before other tasks run.
Status loadCredential(server& s);

}  // namespace quillmere
