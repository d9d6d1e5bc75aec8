#include "web/open_audio.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "util/absolute_path.hpp"
#include "util/folder_path.hpp"

namespace quillmere::web {
namespace {

bool isReference(std::string_view ref) {
  return ref.size() == 64 && std::all_of(ref.begin(), ref.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Where the open descriptor really is: every link resolved by the kernel when it was opened.
Result<std::string> realLocation(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size())
    return fail("real location unknown", errno);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// The usual case in one step: a stored path in which no component is a link names the file
// where it really is, so a clean path inside `root` opened with no link followed anywhere
// needs no further look at its location. Nothing when any component is a link (or the
// kernel lacks openat2): the caller then takes the long way. A pipe swapped in opens without
// waiting (O_NONBLOCK) and is refused by its type; only a device node, which takes privilege
// to make, would be opened before its type is seen.
std::optional<Result<openedTrack>> openWithoutLinks(const localTrack& track) {
  if (!isInsideFolder(track.path, track.root) || cleanAbsolutePath(track.path) != track.path)
    return std::nullopt;
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, track.path.c_str(), &how, sizeof how);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOSYS) return std::nullopt;
    return Result<openedTrack>(fail("cannot be opened", errno));
  }
  openedTrack out;
  out.file = UniqueFd(static_cast<int>(fd));
  if (::fstat(out.file.get(), &out.info) != 0)
    return Result<openedTrack>(fail("cannot be read", errno));
  if (!S_ISREG(out.info.st_mode)) return Result<openedTrack>(fail("not a regular file"));
  out.format = track.format;
  return Result<openedTrack>(std::move(out));
}

}  // namespace

Result<openedTrack> openAudio(server& s, std::string_view ref) {
  if (!isReference(ref)) return fail("not a file reference");
  localTrack track;
  bool found = false, watched = false;
  {
    MutexLock lock(s.mu);
    if (auto it = s.library.files->find(ref)) {
      found = true;
      track = std::move(*it);
      watched = std::find(s.config.Folders.begin(), s.config.Folders.end(), track.root) !=
                s.config.Folders.end();
    }
  }
  if (!found) return fail("unknown file reference");
  if (!watched) return fail("folder no longer watched");

  if (auto opened = openWithoutLinks(track)) return std::move(*opened);

  // A link on the way: follow the links below the final component, then judge where the file
  // really is. The handle is on the entry itself, its final link not followed and nothing
  // opened for reading yet, so that a device or a pipe swapped in is never opened.
  UniqueFd entry(::open(track.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) return fail("cannot be found", errno);
  openedTrack out;
  if (::fstat(entry.get(), &out.info) != 0) return fail("cannot be read", errno);
  if (!S_ISREG(out.info.st_mode)) return fail("not a regular file");
  auto real = realLocation(entry.get());
  if (!real) return std::unexpected(real.error());
  if (!isInsideFolder(*real, track.root)) return fail("outside its folder");

  // Reopening through the handle gives the very file checked above.
  std::string self = "/proc/self/fd/" + std::to_string(entry.get());
  out.file = UniqueFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!out.file) return fail("cannot be opened", errno);
  struct stat opened = {};
  if (::fstat(out.file.get(), &opened) != 0 || opened.st_dev != out.info.st_dev ||
      opened.st_ino != out.info.st_ino)
    return fail("not the file checked");
  out.format = std::move(track.format);
  return out;
}

}  // namespace quillmere::web
