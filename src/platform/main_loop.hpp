// Runs a GLib main loop on the calling (main) thread until the stop token fires. Desktop work
// (notifications, the tray) is queued to this loop.
#pragma once

#include <stop_token>

namespace quillmere {

void runMainLoop(std::stop_token stop);

}  // namespace quillmere
