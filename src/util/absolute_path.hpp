// File-system paths made absolute and lexically clean, without touching the file system
// beyond asking for the current directory. Links are not resolved here.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quillmere {

// `path` joined onto the current directory when relative, then cleaned: doubled slashes and
// "." segments removed, ".." segments applied lexically (never above "/"), no trailing slash
// except for "/" itself. An empty path names the current directory.
Result<std::string> absolutePath(std::string_view path);

// The clean form described above of a path that is already absolute.
std::string cleanAbsolutePath(std::string_view path);

}  // namespace quillmere
