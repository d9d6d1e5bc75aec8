// The app layer, the top: the entry point, command line, start-up, menu bar and shutdown. It
// may use every layer, and wires the desktop's real pieces (folder picker, secret store,
// notifier) into the core record.
//
// The companion's life: start-up, serving until the stop signal, and shutdown.
#pragma once

#include <span>
#include <string_view>

namespace quillmere {

// Runs the companion with the command-line arguments (program name first); returns the exit
// status.
int runCompanion(std::span<const std::string_view> argv);

}  // namespace quillmere
