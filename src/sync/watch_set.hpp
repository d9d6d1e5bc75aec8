// The directories the folder watcher watches: every directory of the configured music
// folders, one non-recursive watch each, kept in step with the folders on disk and in the
// configuration.
//
// Not thread-safe: it belongs to the watcher's thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/inotify.hpp"

namespace quillmere {

class WatchSet {
 public:
  explicit WatchSet(Inotify& inotify) : inotify_(inotify) {}

  // Drops the watches that lie in none of `folders`, then walks each folder depth first,
  // without following symbolic links, and watches every directory not yet watched (or now
  // another directory, a drive mounted over it). Errors are skipped; a watch that could not
  // be added is tried again at the next call.
  void resync(const std::vector<std::string>& folders);
  // Walks the directory `path` alone in the same way (a subfolder that just appeared).
  void addTree(const std::string& path);
  // Ends the watches of `path` and of every directory below it.
  void dropBelow(const std::string& path);
  // Forgets `path`, whose watch the system ended, so that the next walk watches it again.
  void watchEnded(const std::string& path) { watched_.erase(path); }

  bool contains(const std::string& path) const { return watched_.contains(path); }
  const std::set<std::string>& watched() const { return watched_; }

 private:
  std::set<std::string> watched_;
  Inotify& inotify_;
};

// `folder` without a trailing "/" and with "." and ".." resolved lexically.
std::string cleanFolder(const std::string& folder);
// Whether `path` is `folder` or lies below it, by their text (both clean).
bool insideFolder(const std::string& path, const std::string& folder);

}  // namespace quillmere
