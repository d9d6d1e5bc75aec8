// Where the user's settings live: $XDG_CONFIG_HOME when set (it must be absolute), else
// $HOME/.config. Reads the environment only.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace quillmere {

Result<std::filesystem::path> userConfigDirectory();

// "<config dir>/Quillmere/companion.json"
std::filesystem::path defaultConfigPath(const std::filesystem::path& configDirectory);

}  // namespace quillmere
