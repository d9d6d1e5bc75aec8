// The platform layer: the operating system and the desktop as the companion needs them (secret
// store, notifications, tray, folder dialog, URL opener, inotify, child processes, paths). It
// uses only util; core, which sits above it, sees none of it: app wires these pieces in.
//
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
