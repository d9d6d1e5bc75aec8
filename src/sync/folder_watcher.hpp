// The folder watcher: turns changes below the configured music folders into one
// "folder changed" scan request, posted a settle time after the last change, and keeps one
// watch on every directory of those folders.
#pragma once

#include <stop_token>

#include "core/server.hpp"

namespace quillmere {

inline constexpr std::string_view kWatcherUnavailable =
    "Folder watcher unavailable; periodic scans remain active";
inline constexpr std::string_view kWatchEventMissed =
    "A folder-watch event was missed; reconciliation will recover it";

// Runs on the calling thread until `stop` fires, or until the watcher cannot be made or its
// event stream ends, which leave the activity line kWatcherUnavailable. Only events about
// directories and about entries named as audio files ask for a scan. Takes `mu` only to copy
// the folder list (and to add an activity line).
void watchFolders(server& s, std::stop_token stop) EXCLUDES(s.mu);

}  // namespace quillmere
