/*
 * Mounts a 4 MiB tmpfs and remembers success, so that unmount() acts on a mount of its own.
 */
#include "support/tmpfs_mount.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace quillmere::test {

std::string TmpfsMount::mount() {
  if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0)
    return std::string("mount tmpfs at ") + at_.string() + ": " + std::strerror(errno);
  mounted_ = true;
  return {};
}

bool TmpfsMount::unmount() {
  // Makes a second call, or the destructor's, harmless.
  if (!mounted_) return true;
  if (::umount(at_.c_str()) != 0) return false;
  mounted_ = false;
  return true;
}

}  // namespace quillmere::test
