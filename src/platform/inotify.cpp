/*
 * Turns raw inotify records into batches of paths and kinds. Two maps are kept in step, one from
 * watch descriptor to the paths sharing it and one from path to descriptor. Adding and removing
 * change both; reading uses the first to name an event's directory, and clears both when the
 * kernel reports a watch ended.
 */
#include "platform/inotify.hpp"

#include <sys/inotify.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quillmere {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_MODIFY | IN_ATTRIB |
                                     IN_ONLYDIR | IN_DONT_FOLLOW;

// A rename from a to b within a watched directory arrives as two events: fsRename for a and
// fsCreate for b.
unsigned kindsOf(std::uint32_t mask) {
  unsigned kinds = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= fsCreate;
  if (mask & IN_MODIFY) kinds |= fsWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) kinds |= fsRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kinds |= fsRename;
  if (mask & IN_ATTRIB) kinds |= fsAttrib;
  return kinds;
}

}  // namespace

Result<Inotify> Inotify::create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return systemError("inotify_init1", "", errno);
  return Inotify(UniqueFd(fd));
}

Status Inotify::add(const std::string& dir) {
  int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kWatchMask);
  if (wd < 0) return systemError("inotify_add_watch", dir, errno);
  // The kernel returns the same wd for the same directory, so a different one means the path now
  // leads elsewhere: if /m had 3 and now gets 5, it leaves the list of 3 before joining that of 5.
  if (auto known = wds_.find(dir); known != wds_.end() && known->second != wd)
    unlink(dir, known->second);
  auto& paths = paths_[wd];
  if (std::find(paths.begin(), paths.end(), dir) == paths.end()) paths.push_back(dir);
  wds_[dir] = wd;
  return {};
}

void Inotify::remove(const std::string& dir) {
  auto it = wds_.find(dir);
  if (it == wds_.end()) return;
  const int wd = it->second;
  wds_.erase(it);
  unlink(dir, wd);
}

// Takes `dir` off the paths of `wd`, and ends the watch once no path needs it.
void Inotify::unlink(const std::string& dir, int wd) {
  auto& paths = paths_[wd];
  std::erase(paths, dir);
  if (!paths.empty()) return;  // another path still needs the shared watch
  // With the entry gone, the IN_IGNORED that inotify_rm_watch queues finds nothing in forget, so
  // it is not reported as an ended watch.
  paths_.erase(wd);
  ::inotify_rm_watch(fd_.get(), wd);
}

void Inotify::forget(int wd, std::vector<std::string>& ended) {
  auto it = paths_.find(wd);
  if (it == paths_.end()) return;
  for (auto& p : it->second) {
    wds_.erase(p);
    ended.push_back(std::move(p));
  }
  paths_.erase(it);
}

fsBatch Inotify::read() {
  fsBatch batch;
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  // Bounded, so that a flood of events cannot keep the caller from its other duties.
  for (int reads = 0; reads < 16; ++reads) {
    // One call takes at most 16 times 64 KiB, 1 MiB; anything left keeps the descriptor readable
    // for the next call.
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN means the queue is empty, the normal way out.
      if (errno != EAGAIN) batch.ended = true;
      return batch;
    }
    if (n == 0) {
      batch.ended = true;
      return batch;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event e;
      std::memcpy(&e, buffer.data() + at, sizeof e);
      const char* name = buffer.data() + at + sizeof e;
      // e.len counts the name's NUL padding: a 16-byte header with "a.ogg" padded to 16 puts the
      // next record 32 bytes on.
      at += static_cast<ssize_t>(sizeof e + e.len);
      // Tested before the path look-up, because an overflow record belongs to no watch (its wd is
      // -1).
      if (e.mask & IN_Q_OVERFLOW) {
        ++batch.overflows;
        continue;
      }
      if (e.mask & IN_IGNORED) {  // the watch ended: its directory went away or was unmounted
        forget(e.wd, batch.endedWatches);
        continue;
      }
      auto it = paths_.find(e.wd);
      if (it == paths_.end() || it->second.empty()) continue;  // a watch already ended
      const unsigned kinds = kindsOf(e.mask);
      if (kinds == 0) continue;
      // When several paths share the watch, the event is reported once, under the path added first
      // among those left.
      std::string path = it->second.front();
      bool directory = true;  // an event without a name is about the watched directory
      if (e.len > 0 && name[0] != '\0') {
        // A watched "/" already ends in the separator.
        if (path.back() != '/') path += '/';
        path += name;
        directory = (e.mask & IN_ISDIR) != 0;
      }
      batch.events.push_back({std::move(path), kinds, directory});
    }
  }
  return batch;
}

}  // namespace quillmere
