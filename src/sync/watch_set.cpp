#include "sync/watch_set.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>

#include "util/folder_path.hpp"

namespace quillmere {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool isDirectory(int dirFd, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::nanoseconds sinceEpoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Whether both times of the directory lie more than `slack` before `listedAt`.
bool settledBefore(const struct stat& st, const timespec& listedAt,
                   std::chrono::nanoseconds slack) {
  const auto limit = sinceEpoch(listedAt) - slack;
  return sinceEpoch(st.st_ctim) < limit && sinceEpoch(st.st_mtim) < limit;
}

}  // namespace

std::string cleanFolder(const std::string& folder) {
  std::string out = std::filesystem::path(folder).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void WatchSet::resync(const std::vector<std::string>& folders) {
  std::vector<std::string> clean;
  clean.reserve(folders.size());
  for (const auto& f : folders) clean.push_back(cleanFolder(f));

  for (auto it = watched_.begin(); it != watched_.end();) {
    bool keep = false;
    for (const auto& f : clean) keep = keep || isInsideFolder(*it, f);
    if (keep) {
      ++it;
    } else {
      inotify_.remove(*it);
      it = watched_.erase(it);
    }
  }
  ++walk_;
  std::size_t listed = 0;
  for (const auto& f : clean) {
    addTree(f);
    listed += listedAgain_;
  }
  listedAgain_ = listed;
  // Listings of directories this walk did not meet (removed, moved away, no longer in a
  // folder) are of no further use.
  std::erase_if(listings_, [this](const auto& item) { return item.second.walk != walk_; });
}

void WatchSet::addTree(const std::string& root) {
  listedAgain_ = 0;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    const std::size_t firstChild = stack.size();
    struct stat st;
    auto known = listings_.find(dir);
    if (known != listings_.end() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        known->second.device == st.st_dev && known->second.inode == st.st_ino &&
        sameTime(known->second.changed, st.st_ctim) &&
        sameTime(known->second.modified, st.st_mtim)) {
      // The same directory as when listed (a drive mounted over it would not be): a watch it
      // has is still its own.
      if (!watched_.contains(dir) && inotify_.add(dir)) watched_.insert(dir);
      known->second.walk = walk_;
      for (const auto& name : known->second.subdirectories) stack.push_back(joinPath(dir, name));
    } else {
      const timespec listedAt = now();
      // O_NOFOLLOW: a link is never walked, the starting folder included.
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      DirHandle handle(::fdopendir(fd));
      if (!handle) {
        ::close(fd);
        continue;
      }
      // Added again even when watched: the same directory keeps its watch, a drive mounted
      // over the path since gets one.
      if (inotify_.add(dir)) watched_.insert(dir);
      ++listedAgain_;
      listing l;
      while (const dirent* entry = ::readdir(handle.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (isDirectory(fd, *entry)) {
          stack.push_back(joinPath(dir, entry->d_name));
          l.subdirectories.emplace_back(name);
        }
      }
      // Kept only when the times it was listed under would show any later change.
      if (::fstat(fd, &st) == 0 && settledBefore(st, listedAt, stampSlack_)) {
        l.device = st.st_dev;
        l.inode = st.st_ino;
        l.changed = st.st_ctim;
        l.modified = st.st_mtim;
        l.walk = walk_;
        listings_.insert_or_assign(dir, std::move(l));
      } else {
        listings_.erase(dir);
      }
    }
    // Children in reverse, so that they are walked in the order they were listed.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(firstChild), stack.end());
  }
}

void WatchSet::dropBelow(const std::string& path) {
  if (auto it = watched_.find(path); it != watched_.end()) {
    inotify_.remove(*it);
    watched_.erase(it);
  }
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  for (auto it = watched_.lower_bound(prefix); it != watched_.end() && it->starts_with(prefix);) {
    inotify_.remove(*it);
    it = watched_.erase(it);
  }
}

}  // namespace quillmere
