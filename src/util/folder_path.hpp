// Text operations on file-system paths, without touching the file system: a name joined onto
// a folder, and whether a path lies inside a folder. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// `folder` "/" `name`, with no second slash when `folder` already ends in one.
inline std::string joinPath(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path += folder;
  if (!folder.ends_with('/')) path += '/';
  path += name;
  return path;
}

// Whether `path` is `folder` or lies below it. Both are absolute and clean (no trailing slash
// but on "/"), so the test is on whole path segments: "/a/bc" is not inside "/a/b".
inline bool isInsideFolder(std::string_view path, std::string_view folder) {
  if (path == folder) return true;
  if (folder == "/") return path.starts_with('/');
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace quillmere
