#include "sync/folder_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/status.hpp"
#include "platform/inotify.hpp"
#include "sync/ticker.hpp"
#include "sync/watch_set.hpp"

namespace quillmere {
namespace {

using clock = std::chrono::steady_clock;

std::vector<std::string> configuredFolders(server& s) {
  std::lock_guard lock(s.mu);
  return s.config.Folders;
}

bool isRealDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int pollTimeoutMs(clock::time_point deadline) {
  const auto left = deadline - clock::now();
  if (left <= clock::duration::zero()) return 0;
  // Rounded up, so that the wait never ends just before the deadline and spins.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

void watchFolders(server& s, std::stop_token stop) {
  auto inotify = Inotify::create();
  // The stop signal reaches the poll below through this eventfd.
  UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inotify || !stopped) {
    addActivity(s, std::string(kWatcherUnavailable));
    return;
  }
  std::stop_callback onStop(stop, [fd = stopped.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  WatchSet watches(*inotify);
  watches.resync(configuredFolders(s));
  Ticker resync(s.periods.watchResync, clock::now());
  // The settle timer: while armed, "folder changed" is posted at settleAt.
  bool armed = false;
  clock::time_point settleAt;

  while (!stop.stop_requested()) {
    const auto deadline = armed ? std::min(settleAt, resync.due()) : resync.due();
    pollfd fds[2] = {{inotify->fd(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    if (::poll(fds, 2, pollTimeoutMs(deadline)) < 0 && errno != EINTR) return;
    if (stop.stop_requested()) return;

    if (fds[0].revents != 0) {
      fsBatch batch = inotify->read();
      bool walk = false;
      for (const auto& e : batch.events) {
        if (e.kinds & (fsRemove | fsRename)) {
          walk = walk || ((e.kinds & fsRename) && watches.contains(e.path));
          watches.dropBelow(e.path);
        }
        // Only a new directory can change what is watched; a new file cannot.
        if ((e.kinds & fsCreate) && isRealDirectory(e.path)) walk = true;
        armed = true;
        settleAt = clock::now() + s.periods.watchSettle;
      }
      if (walk) watches.resync(configuredFolders(s));
      for (int i = 0; i < batch.overflows; ++i) addActivity(s, std::string(kWatchEventMissed));
      if (batch.ended) return;
    }

    const auto now = clock::now();
    if (armed && now >= settleAt) {
      s.wake.offer("folder changed");
      armed = false;
    }
    if (resync.take(now)) watches.resync(configuredFolders(s));
  }
}

}  // namespace quillmere
