// The companion's icon in the desktop's icon theme. An installed companion puts its icon into
// the hicolor theme (the one every theme falls back to) as "quillmere-companion", so that a
// tray or a notification server can draw it by name at the size it needs. Run from a build
// folder, nothing is installed, and callers show the logo compiled into the program instead.
//
// Reads the environment and the file system only; any thread may call it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

inline constexpr std::string_view kAppIconName = "quillmere-companion";

// The folders icon themes are looked up in: $XDG_DATA_HOME (else ~/.local/share), then each
// of $XDG_DATA_DIRS (else /usr/local/share and /usr/share). Relative entries are skipped.
std::vector<std::filesystem::path> xdgDataDirectories();

// Whether "<dir>/icons/hicolor/<size>/apps/" holds the icon, as PNG or SVG, for one of `dirs`.
bool appIconInstalledIn(const std::vector<std::filesystem::path>& dirs);

// The icon's name when it is installed for this environment's data folders, else "".
std::string installedAppIconName();

}  // namespace quillmere
