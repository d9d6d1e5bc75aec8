/*
 * Opens a folder as a descriptor, checks that the descriptor really sits at the path asked for,
 * and then works on its entries through calls relative to that descriptor. Each operation first
 * passes its name through the single-component check, then copies it into a std::string, since a
 * string_view need not end in the NUL that the system calls expect. Failures are returned as
 * errors carrying errno.
 */
#include "platform/confined_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "util/absolute_path.hpp"

namespace quillmere {

// An embedded NUL is refused because c_str() would end there: "a\0b" would act on the entry "a".
bool singleComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<ConfinedFolder> ConfinedFolder::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return systemError("open", path, errno);
  // A folder replaced by a link, or reached through one, is somewhere else than the folder
  // that was chosen: where the kernel opened it must be that very path.
  std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  std::string real(4096, '\0');
  // readlink adds no terminating NUL, so the string is cut to the count it returns.
  ssize_t n = ::readlink(self.c_str(), real.data(), real.size());
  if (n < 0) return systemError("open", path, errno);
  real.resize(static_cast<std::size_t>(n));
  // O_NOFOLLOW covers the last component alone. If /music links to /mnt/m, opening /music/new
  // succeeds but reads back as /mnt/m/new, and is refused here.
  if (path.empty() || path.front() != '/' || real != cleanAbsolutePath(path))
    return systemError("open", path, ELOOP);
  return ConfinedFolder(std::move(fd), path);
}

Result<std::string_view> ConfinedFolder::checked(std::string_view name) const {
  if (!singleComponent(name)) return systemError("open", path_ + "/" + std::string(name), EINVAL);
  return name;
}

Result<std::optional<struct stat>> ConfinedFolder::lstat(std::string_view name) const {
  if (auto ok = checked(name); !ok) return std::unexpected(ok.error());
  std::string n(name);
  struct stat st = {};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  // Absence is an answer, not an error.
  if (errno == ENOENT) return std::nullopt;
  return systemError("lstat", path_ + "/" + n, errno);
}

Result<UniqueFd> ConfinedFolder::openForReading(std::string_view name) const {
  if (auto ok = checked(name); !ok) return std::unexpected(ok.error());
  std::string n(name);
  // Non-blocking, so that a FIFO put in the file's place cannot hold the caller.
  UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return systemError("open", path_ + "/" + n, errno);
  struct stat st = {};
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", path_ + "/" + n, errno);
  // Checked on the open descriptor, so the entry cannot be swapped between check and use;
  // directories and devices end here too.
  if (!S_ISREG(st.st_mode)) return systemError("open", path_ + "/" + n, EINVAL);
  // Non-blocking mode was needed for the open alone; the caller gets a blocking descriptor unless
  // fcntl fails, which is ignored.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<UniqueFd> ConfinedFolder::createExclusive(std::string_view name, int access) const {
  if (auto ok = checked(name); !ok) return std::unexpected(ok.error());
  std::string n(name);
  // O_EXCL refuses any existing entry, a dangling link included, and never follows one.
  UniqueFd fd(
      ::openat(fd_.get(), n.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return systemError("create", path_ + "/" + n, errno);
  return fd;
}

Status ConfinedFolder::renameNoReplace(std::string_view from, std::string_view to) const {
  if (auto ok = checked(from); !ok) return std::unexpected(ok.error());
  if (auto ok = checked(to); !ok) return std::unexpected(ok.error());
  std::string f(from), t(to);
  // The flag makes the test for an existing `to` and the rename one atomic step.
  if (::renameat2(fd_.get(), f.c_str(), fd_.get(), t.c_str(), RENAME_NOREPLACE) != 0)
    return systemError("rename", path_ + "/" + f, errno);
  return {};
}

Status ConfinedFolder::remove(std::string_view name) const {
  if (auto ok = checked(name); !ok) return std::unexpected(ok.error());
  std::string n(name);
  // Without AT_REMOVEDIR a directory is refused, and a link is removed itself, not its target.
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0)
    return systemError("remove", path_ + "/" + n, errno);
  return {};
}

}  // namespace quillmere
