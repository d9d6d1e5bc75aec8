// The real companion with a desktop: its status item registers with the tray, and the menu's
// quit item, like a termination signal, ends the process through its orderly shutdown.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/companion_process.hpp"
#include "support/private_bus.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::test {
namespace {

TEST(MenuBarProcess, QuitItemAndSignalEndTheCompanionInOrder) {
  auto bus = PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  auto watcher = StatusNotifierWatcher::start(bus->address());
  ASSERT_TRUE(watcher) << watcher.error().message;
  for (bool byMenu : {true, false}) {
    SCOPED_TRACE(byMenu ? "quit item" : "SIGTERM");
    TempDir home;
    std::size_t before = (*watcher)->registered().size();
    CompanionProcess p(home, {}, {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    ASSERT_TRUE(eventually([&] { return (*watcher)->registered().size() > before; }))
        << p.stderrText();
    const std::string item = (*watcher)->registered().back();
    std::vector<MenuEntry> menu;
    ASSERT_TRUE(eventually([&] {
      auto m = (*watcher)->menu(item);
      if (m) menu = *m;
      return menu.size() == 14;
    }));
    if (byMenu) {
      const MenuEntry* quit = findEntry(menu, "Quit Quillmere Companion");
      ASSERT_NE(quit, nullptr);
      ASSERT_TRUE((*watcher)->click(item, quit->id));
    } else {
      p.signal(SIGTERM);
    }
    EXPECT_EQ(p.waitExit(std::chrono::seconds(5)), 0) << p.stderrText();
    EXPECT_TRUE(std::filesystem::exists(home / "config" / "Quillmere" / "companion.json.index.json"))
        << "shutdown writes the engine state";
    EXPECT_EQ(p.stderrText().find("Menu bar unavailable"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillmere::test
