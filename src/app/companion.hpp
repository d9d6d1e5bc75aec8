// The companion's life: start-up, serving until the stop signal, and shutdown.
#pragma once

#include <span>
#include <string_view>

namespace quillmere {

// Runs the companion with the command-line arguments (program name first); returns the exit
// status.
int runCompanion(std::span<const std::string_view> argv);

}  // namespace quillmere
