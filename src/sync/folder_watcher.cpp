#include "sync/folder_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "core/status.hpp"
#include "library/audio_formats.hpp"
#include "platform/inotify.hpp"
#include "sync/ticker.hpp"
#include "sync/watch_set.hpp"
#include "util/log.hpp"

namespace quillmere {
namespace {

using clock = std::chrono::steady_clock;

constexpr auto kWaitRetryPause = std::chrono::seconds(1);

std::vector<std::string> configuredFolders(server& s) {
  MutexLock lock(s.mu);
  return s.config.Folders;
}

bool isRealDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether an event can change the library: one about a directory (a folder made, removed or
// renamed, a drive mounted) or about an entry with an audio file's name. Anything else (a
// browser's cache, the companion's own settings and state in a home folder chosen whole, a
// partial download) is not looked at by a scan, so it asks for none.
bool concernsLibrary(const fsEvent& e) {
  if (e.directory) return true;
  const auto slash = e.path.rfind('/');
  return !libraryscan::audioFormat(
              std::string_view(e.path).substr(slash == std::string::npos ? 0 : slash + 1))
              .empty();
}

// A wait of `left` as poll(2) takes it: rounded up, so that it never ends just before a
// deadline and spins; 0 once the deadline has passed.
int millisecondsLeft(clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, std::numeric_limits<int>::max()));
}

// Waits `pause`, or less if `stop` fires.
void pauseUnlessStopped(std::stop_token stop, clock::duration pause) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, pause, [] { return false; });
}

}  // namespace

void watchFolders(server& s, std::stop_token stop) {
  auto inotify = Inotify::create();
  // The stop signal reaches the poll below through this eventfd.
  UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inotify || !stopped) {
    // The activity line is this failure's one report: the user sees it, and the periodic
    // scans go on without the watcher.
    addActivity(s, std::string(kWatcherUnavailable));
    return;
  }
  std::stop_callback onStop(stop, [fd = stopped.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  const auto& now = s.periods.steadyNow;
  WatchSet watches(*inotify);
  watches.resync(configuredFolders(s));
  Ticker resync(s.periods.watchResync, now());
  // The settle timer: while armed, "folder changed" is posted at settleAt.
  bool armed = false;
  clock::time_point settleAt;

  while (!stop.stop_requested()) {
    const auto deadline = armed ? std::min(settleAt, resync.due()) : resync.due();
    pollfd fds[2] = {{inotify->fd(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    if (::poll(fds, 2, millisecondsLeft(deadline - now())) < 0) {
      // A failed wait (short of memory, say) is tried again after a pause; the timers below
      // still run meanwhile.
      if (errno != EINTR) pauseUnlessStopped(stop, kWaitRetryPause);
      fds[0].revents = 0;
    }
    if (stop.stop_requested()) return;

    if (fds[0].revents != 0) {
      fsBatch batch = inotify->read();
      bool walk = false;
      for (const auto& path : batch.endedWatches) watches.watchEnded(path);
      for (const auto& e : batch.events) {
        if (e.kinds & (fsRemove | fsRename)) {
          walk = walk || ((e.kinds & fsRename) && watches.contains(e.path));
          watches.dropBelow(e.path);
        }
        // Only a new directory can change what is watched; a new file cannot.
        if ((e.kinds & fsCreate) && isRealDirectory(e.path)) walk = true;
        if (!concernsLibrary(e)) continue;
        armed = true;
        settleAt = now() + s.periods.watchSettle;
      }
      if (walk) watches.resync(configuredFolders(s));
      for (int i = 0; i < batch.overflows; ++i) addActivity(s, std::string(kWatchEventMissed));
      if (batch.ended) {
        addActivity(s, std::string(kWatcherUnavailable));
        logLine(std::string(kWatcherUnavailable) + ": the watch stream ended");
        return;
      }
    }

    const auto at = now();
    if (armed && at >= settleAt) {
      // An event that came while the timer fell due re-arms it first: the settle time counts
      // from the last event, however late this thread got to it.
      if (pollfd pending{inotify->fd(), POLLIN, 0}; ::poll(&pending, 1, 0) > 0) continue;
      s.wake.offer(ScanReason::FolderChanged);
      armed = false;
    }
    if (resync.take(at)) watches.resync(configuredFolders(s));
  }
}

}  // namespace quillmere
