// Runs a GLib main loop on the calling (main) thread until the stop token fires. Desktop work
// (notifications, the tray) is queued to this loop.
#pragma once

#include <stop_token>

typedef struct _GMainLoop GMainLoop;

namespace quillmere {

void runMainLoop(std::stop_token stop);

// Queues the end of `loop` into the loop's own context, so that a quit asked for before the
// loop runs is not lost. Thread-safe.
void queueQuit(GMainLoop* loop);

}  // namespace quillmere
