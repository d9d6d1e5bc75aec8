#include "util/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>

#include "util/crypto.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {
namespace {

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  if (!writeFully(fd, bytes)) return systemError("write", path, errno);
  return {};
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
  // Until the rename, a failure removes the temporary file: a partial copy would only hold
  // on to the space a full disk lacks.
  auto failed = [&tmp](Status error) {
    ::unlink(tmp.c_str());
    return error;
  };
  const ByteSink sink = [&](std::string_view piece) { return writeAll(fd.get(), piece, tmp); };
  if (auto s = produce(sink); !s) return failed(s);
  if (::fsync(fd.get()) != 0) return failed(systemError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return failed(systemError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(systemError("rename", tmp, errno));
  std::string dir = path.has_parent_path() ? path.parent_path().string() : ".";
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return systemError("open", dir, errno);
  // The rename has happened, so the new file is in place: a file system that cannot flush
  // a folder (EINVAL) does not make the write a failure.
  if (::fsync(dirFd.get()) != 0 && errno != EINVAL) return systemError("sync", dir, errno);
  return {};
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
