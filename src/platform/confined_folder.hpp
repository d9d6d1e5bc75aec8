// A folder opened once and then used only through its descriptor, one name at a time: every
// operation takes a single path component (no "/", not "." or ".."), never follows a
// symbolic link, and so cannot reach anything outside the folder, whatever is renamed or
// linked meanwhile. Not shared between threads.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {

class ConfinedFolder {
 public:
  // `path` is absolute; it must name the folder itself, with no link on the way (a folder
  // swapped for a link after it was chosen is refused, ELOOP or ENOTDIR).
  static Result<ConfinedFolder> open(const std::string& path);

  // The entry's own information (a link is described, not followed); nothing if absent.
  Result<std::optional<struct stat>> lstat(std::string_view name) const;
  // Opens an existing regular file for reading.
  Result<UniqueFd> openForReading(std::string_view name) const;
  // Creates a new file exclusively with mode 0600; an existing entry of any kind is EEXIST.
  // `access` is O_RDWR or O_WRONLY.
  Result<UniqueFd> createExclusive(std::string_view name, int access) const;
  // Renames `from` to `to` unless `to` exists (EEXIST); EINVAL where the file system cannot.
  Status renameNoReplace(std::string_view from, std::string_view to) const;
  Status remove(std::string_view name) const;

 private:
  explicit ConfinedFolder(UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<std::string_view> checked(std::string_view name) const;

  UniqueFd fd_;
  std::string path_;  // for error texts only
};

// Whether `name` is one path component that names an entry of its folder.
bool singleComponent(std::string_view name);

}  // namespace quillmere
