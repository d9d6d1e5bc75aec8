// Finding the companion's installed icon in the hicolor theme of the XDG data folders.
#include "platform/app_icon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using test::ScopedEnv;
using test::TempDir;

// An output stream does not create folders, so the parents come first. The text is no real image,
// so the lookup has to go by path alone.
void touch(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "icon";
}

// Theme, folder, base name and extension must all fit. Each failing case below the first differs
// from a valid path in just one of these.
TEST(AppIcon, FoundOnlyAsTheCompanionsIconInTheHicolorTheme) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // placed under the data folder
    bool found;
  };
  const Case cases[] = {
      {"nothing installed", std::nullopt, false},
      {"PNG at a tray size", "icons/hicolor/22x22/apps/quillmere-companion.png", true},
      {"scalable SVG", "icons/hicolor/scalable/apps/quillmere-companion.svg", true},
      {"another theme", "icons/Adwaita/22x22/apps/quillmere-companion.png", false},
      {"another program's icon", "icons/hicolor/22x22/apps/quillmere.png", false},
      {"not an application icon", "icons/hicolor/22x22/status/quillmere-companion.png", false},
      {"another format", "icons/hicolor/22x22/apps/quillmere-companion.xpm", false},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that an icon placed by an earlier one cannot be found by a
    // later one.
    TempDir data;
    if (c.file) touch(data / *c.file);
    // The first folder does not exist, and the search must carry on to the second.
    EXPECT_EQ(appIconInstalledIn({data / "absent", data.path()}), c.found) << c.what;
  }
}

// The path is right in every part, so a check for mere existence would accept it.
TEST(AppIcon, DirectoryNamedLikeTheIconIsNotTheIcon) {
  TempDir data;
  std::filesystem::create_directories(data / "icons/hicolor/48x48/apps/quillmere-companion.png");
  EXPECT_FALSE(appIconInstalledIn({data.path()}));
}

TEST(AppIcon, DataFoldersComeFromTheEnvironment) {
  struct Case {
    const char* what;
    std::optional<std::string> dataHome, dataDirs;
    std::vector<std::filesystem::path> expected;
  };
  // The user's data folder comes before the system ones. In the last case "share::/usr/share:"
  // splits into "share", "", "/usr/share" and "", of which only the absolute path stays. A
  // relative XDG_DATA_HOME is dropped too, without falling back to the folder under HOME.
  const Case cases[] = {
      {"defaults",
       std::nullopt,
       std::nullopt,
       {"/home/u/.local/share", "/usr/local/share", "/usr/share"}},
      {"empty values mean the defaults",
       "",
       "",
       {"/home/u/.local/share", "/usr/local/share", "/usr/share"}},
      {"set", "/data/home", "/opt/share:/usr/share", {"/data/home", "/opt/share", "/usr/share"}},
      {"relative and empty entries skipped", "relative", "share::/usr/share:", {"/usr/share"}},
  };
  // Fixed so that the default user folder is the same on every machine.
  ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
    ScopedEnv dataDirs("XDG_DATA_DIRS", c.dataDirs);
    EXPECT_EQ(xdgDataDirectories(), c.expected) << c.what;
  }
}

TEST(AppIcon, NameGivenOnlyWhenInstalledForThisEnvironment) {
  TempDir home, system;
  ScopedEnv dataHome("XDG_DATA_HOME", home.path().string());
  // The icon will lie in the second folder of the list, behind one that does not exist.
  ScopedEnv dataDirs("XDG_DATA_DIRS", (system / "absent").string() + ":" + system.path().string());
  EXPECT_EQ(installedAppIconName(), "");
  // Installed between two calls with the same environment: the second must look again rather than
  // repeat the first answer.
  touch(system / "icons/hicolor/scalable/apps/quillmere-companion.svg");
  EXPECT_EQ(installedAppIconName(), "quillmere-companion");
}

}  // namespace
}  // namespace quillmere
