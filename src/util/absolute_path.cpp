/*
 * Cleans paths by their text alone: each segment is appended to the output or, for "..", cuts the
 * last one off. A relative path first gets the current directory in front, so both kinds go
 * through the same cleaning.
 */
#include "util/absolute_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace quillmere {
namespace {

// getcwd's buffer comes from malloc, so it must go back through free, not delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

std::string cleanAbsolutePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view segment = path.substr(i, j - i);
    i = j + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Every kept segment brought its own slash, so "/a/b" shrinks to "/a", and "/a" to nothing.
      out.resize(out.empty() ? 0 : out.rfind('/'));
      continue;
    }
    out += '/';
    out += segment;
  }
  return out.empty() ? std::string("/") : out;
}

Result<std::string> absolutePath(std::string_view path) {
  if (path.starts_with('/')) return cleanAbsolutePath(path);
  // getcwd with a null buffer allocates one of the right size, whatever the depth.
  std::unique_ptr<char, FreeDeleter> cwd(::getcwd(nullptr, 0));
  if (!cwd) return systemError("getcwd", "", errno);
  std::string joined(cwd.get());
  joined += '/';
  joined += path;
  return cleanAbsolutePath(joined);
}

}  // namespace quillmere
