/*
 * Looks for the application's icon in the hicolor theme below the XDG data directories, the user's
 * own first. The name is returned only when a PNG or SVG is found, and an empty string otherwise.
 */
#include "platform/app_icon.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace quillmere {
namespace {

// The XDG specification has relative paths ignored; testing for empty first keeps front() valid.
void addAbsolute(std::vector<std::filesystem::path>& dirs, std::string_view dir) {
  if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
}

}  // namespace

std::vector<std::filesystem::path> xdgDataDirectories() {
  std::vector<std::filesystem::path> dirs;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (dataHome != nullptr && *dataHome != '\0')
    addAbsolute(dirs, dataHome);
  else if (home != nullptr && *home != '\0')
    addAbsolute(dirs, std::string(home) + "/.local/share");
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list =
      dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    // "/a::/b" yields /a, an empty piece that is dropped, and /b. Without a colon, substr takes
    // all that is left.
    const auto colon = list.find(':');
    addAbsolute(dirs, list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return dirs;
}

bool appIconInstalledIn(const std::vector<std::filesystem::path>& dirs) {
  const std::string png = std::string(kAppIconName) + ".png";
  const std::string svg = std::string(kAppIconName) + ".svg";
  for (const auto& dir : dirs) {
    std::error_code ec;
    // A missing or unreadable directory sets `ec` and the search moves on to the next one, with no
    // exception.
    for (std::filesystem::directory_iterator size(dir / "icons" / "hicolor", ec), end;
         !ec && size != end; size.increment(ec)) {
      const auto apps = size->path() / "apps";
      // Kept apart from `ec`, so that an absent icon in one size does not end the loop over the
      // others.
      std::error_code ignored;
      if (std::filesystem::is_regular_file(apps / png, ignored) ||
          std::filesystem::is_regular_file(apps / svg, ignored))
        return true;
    }
  }
  return false;
}

std::string installedAppIconName() {
  return appIconInstalledIn(xdgDataDirectories()) ? std::string(kAppIconName) : std::string();
}

}  // namespace quillmere
