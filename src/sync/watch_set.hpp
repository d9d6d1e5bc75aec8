// The directories the folder watcher watches: every directory of the configured music
// folders, one non-recursive watch each, kept in step with the folders on disk and in the
// configuration.
//
// Not thread-safe: it belongs to the watcher's thread.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/inotify.hpp"

namespace quillmere {

class WatchSet {
 public:
  // `stampSlack`: how long before a listing a directory's times must lie for the listing to
  // be trusted later (see listedAgain).
  explicit WatchSet(Inotify& inotify, std::chrono::nanoseconds stampSlack = std::chrono::seconds(2))
      : inotify_(inotify), stampSlack_(stampSlack) {}

  // Drops the watches that lie in none of `folders`, then walks each folder depth first,
  // without following symbolic links, and watches every directory not yet watched (or now
  // another directory, a drive mounted over it). Errors are skipped; a watch that could not
  // be added is tried again at the next call.
  //
  // A directory whose change and modification times (and identity) are those it had when it
  // was last listed has the same subdirectories, since adding, removing or renaming an entry
  // sets both: it is only looked up, not listed again. Times that lay within `stampSlack` of
  // that listing prove nothing (a change in the same clock tick, or on a file system with
  // coarse times, leaves them equal), so such a directory is listed again.
  void resync(const std::vector<std::string>& folders);
  // Walks the directory `path` alone in the same way (a subfolder that just appeared).
  void addTree(const std::string& path);
  // Ends the watches of `path` and of every directory below it.
  void dropBelow(const std::string& path);
  // Forgets `path`, whose watch the system ended, so that the next walk watches it again.
  void watchEnded(const std::string& path) { watched_.erase(path); }

  bool contains(const std::string& path) const { return watched_.contains(path); }
  const std::set<std::string>& watched() const { return watched_; }
  // How many directories the last resync or addTree listed.
  std::size_t listedAgain() const { return listedAgain_; }

 private:
  // What a directory looked like when it was listed, and the subdirectories it held.
  struct listing {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
    timespec modified{};
    std::vector<std::string> subdirectories;  // names, in the order they were listed
    unsigned walk = 0;                        // the last walk that met it
  };

  std::set<std::string> watched_;
  Inotify& inotify_;
  std::chrono::nanoseconds stampSlack_;
  std::unordered_map<std::string, listing> listings_;
  unsigned walk_ = 0;
  std::size_t listedAgain_ = 0;
};

// `folder` without a trailing "/" and with "." and ".." resolved lexically.
std::string cleanFolder(const std::string& folder);

}  // namespace quillmere
