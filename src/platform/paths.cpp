/*
 * Picks the settings directory from environment variables and appends fixed names to it; nothing
 * is created or checked on disk.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <string_view>

namespace quillmere {

Result<std::filesystem::path> userConfigDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty variable counts as unset, but a relative one is an error and does not fall back to
  // $HOME.
  if (xdg != nullptr && *xdg != '\0') {
    if (std::string_view(xdg).front() != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return std::filesystem::path(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::filesystem::path(home) / ".config";
}

std::filesystem::path defaultConfigPath(const std::filesystem::path& configDirectory) {
  return configDirectory / "Quillmere" / "companion.json";
}

}  // namespace quillmere
