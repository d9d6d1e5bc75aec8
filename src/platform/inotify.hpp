// A watcher of directories over inotify: one non-recursive watch per directory, events for
// the directory's direct entries (and the directory itself) turned into a path and a set of
// kinds, and lost events reported as overflows. Closing the descriptor ends every watch.
//
// Not thread-safe: one owner thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {

enum fsKind : unsigned {
  fsCreate = 1u << 0,
  fsWrite = 1u << 1,
  fsRemove = 1u << 2,
  fsRename = 1u << 3,
  fsAttrib = 1u << 4,
};

struct fsEvent {
  std::string path;  // the watched directory, or it joined with the entry's name by "/"
  unsigned kinds = 0;
  // The event is about a directory: the watched one itself, or an entry that is a directory
  // (told by the event, so it holds for one already removed or moved away too).
  bool directory = false;
};

struct fsBatch {
  std::vector<fsEvent> events;
  int overflows = 0;   // reports of events lost because the queue was full
  bool ended = false;  // the descriptor can no longer be read
  // Paths whose watch the kernel ended by itself: the directory was removed or its file
  // system unmounted. Watches ended by remove() are not reported.
  std::vector<std::string> endedWatches;
};

class Inotify {
 public:
  // Fails when the system refuses another instance (for example its per-user limit).
  static Result<Inotify> create();

  // Readable when events wait; for poll(2).
  int fd() const { return fd_.get(); }
  // Watches the directory `dir` (not a link to one); fails when it is none or the system
  // refuses another watch. Adding a watched path again is cheap; when the path now names
  // another directory (a drive mounted over it), the old directory's watch gives way.
  Status add(const std::string& dir);
  // Ends the watch of `dir`; failures are ignored.
  void remove(const std::string& dir);
  // Reads every event queued now, without waiting.
  fsBatch read();

 private:
  explicit Inotify(UniqueFd fd) : fd_(std::move(fd)) {}
  void forget(int wd, std::vector<std::string>& paths);
  void unlink(const std::string& dir, int wd);

  UniqueFd fd_;
  // A directory reached by two paths (a bind mount) has one watch: the paths share its wd.
  std::unordered_map<int, std::vector<std::string>> paths_;
  std::unordered_map<std::string, int> wds_;
};

}  // namespace quillmere
