#include "sync/watch_set.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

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

std::string join(const std::string& dir, const char* name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::string cleanFolder(const std::string& folder) {
  std::string out = std::filesystem::path(folder).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool insideFolder(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  if (folder == "/") return path.starts_with('/');
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

void WatchSet::resync(const std::vector<std::string>& folders) {
  std::vector<std::string> clean;
  clean.reserve(folders.size());
  for (const auto& f : folders) clean.push_back(cleanFolder(f));

  for (auto it = watched_.begin(); it != watched_.end();) {
    bool keep = false;
    for (const auto& f : clean) keep = keep || insideFolder(*it, f);
    if (keep) {
      ++it;
    } else {
      inotify_.remove(*it);
      it = watched_.erase(it);
    }
  }
  for (const auto& f : clean) addTree(f);
}

void WatchSet::addTree(const std::string& root) {
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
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
    const std::size_t firstChild = stack.size();
    while (const dirent* entry = ::readdir(handle.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (isDirectory(fd, *entry)) stack.push_back(join(dir, entry->d_name));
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
