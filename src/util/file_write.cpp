#include "util/file_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/crypto.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {
namespace {

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  if (!writeFully(fd, bytes)) return systemError("write", path, errno);
  return {};
}

// Removes the file at `path` when it goes, unless keep() was called.
class RemovedUnlessKept {
 public:
  explicit RemovedUnlessKept(const std::string& path) : path_(path) {}
  ~RemovedUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  RemovedUnlessKept(const RemovedUnlessKept&) = delete;
  RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  const std::string& path_;
  bool kept_ = false;
};

// Whether `name` is `base`, a dot, 16 lower-case hex digits and ".tmp": a temporary name
// that temporaryPath gave for `base`.
bool isTemporaryOf(std::string_view name, std::string_view base) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kDigits = 16;
  if (name.size() != base.size() + 1 + kDigits + kSuffix.size()) return false;
  if (!name.starts_with(base) || name[base.size()] != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view digits = name.substr(base.size() + 1, kDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status makeFolders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st = {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return systemError("mkdir", dir.string(), ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = makeFolders(dir.parent_path()); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return systemError("mkdir", dir.string(), errno);
  return {};
}

Status writeFileDurably(const std::filesystem::path& path, std::string_view bytes) {
  return writeFileDurably(path, [bytes](const ByteSink& sink) { return sink(bytes); });
}

std::string temporaryPath(const std::filesystem::path& path) {
  // Unique per writer: two processes (or threads) saving the same file never write into, or
  // rename, each other's half-written copy.
  std::array<std::uint8_t, 8> random{};
  std::string suffix;
  if (crypto::randomBytes(random)) {
    suffix = crypto::hex(random);
  } else {
    // Without a random source: the thread and the clock still set this writer apart.
    suffix = std::to_string(::gettid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return path.string() + "." + suffix + ".tmp";
}

Status writeFileDurably(const std::filesystem::path& path,
                        const std::function<Status(const ByteSink&)>& produce) {
  const std::string tmp = temporaryPath(path);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return systemError("open", tmp, errno);
  // Until the rename, every way out (an error, an exception from `produce`) removes the
  // temporary file: a partial copy would only hold on to the space a full disk lacks.
  RemovedUnlessKept temporary(tmp);
  const ByteSink sink = [&](std::string_view piece) { return writeAll(fd.get(), piece, tmp); };
  if (auto s = produce(sink); !s) return s;
  if (::fsync(fd.get()) != 0) return systemError("sync", tmp, errno);
  if (::close(fd.release()) != 0) return systemError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return systemError("rename", tmp, errno);
  temporary.keep();
  std::string dir = path.has_parent_path() ? path.parent_path().string() : ".";
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return systemError("open", dir, errno);
  // The rename has happened, so the new file is in place: a file system that cannot flush
  // a folder (EINVAL) does not make the write a failure.
  if (::fsync(dirFd.get()) != 0 && errno != EINVAL) return systemError("sync", dir, errno);
  return {};
}

void removeLeftoverTemporaries(const std::filesystem::path& path) {
  const std::string dir = path.has_parent_path() ? path.parent_path().string() : ".";
  const std::string base = path.filename().string();
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> listing(::fdopendir(dirFd.get()));
  if (!listing) return;
  const int at = dirFd.release();  // the listing owns it now
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (isTemporaryOf(entry->d_name, base)) stale.emplace_back(entry->d_name);
  }
  for (const auto& name : stale) {
    // Only files: a folder of that name is not a write of ours.
    struct stat st = {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      ::unlinkat(at, name.c_str(), 0);
  }
}

Result<std::string> readFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open", path.string(), errno);
  struct stat st = {};
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", path.string(), errno);
  if (S_ISDIR(st.st_mode)) return systemError("read", path.string(), EISDIR);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path.string(), errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace quillmere
