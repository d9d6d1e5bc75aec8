// The real companion with a desktop: its status item registers with the tray, and the menu's
// quit item, like a termination signal, ends the process through its orderly shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/companion_process.hpp"
#include "support/notification_server.hpp"
#include "support/paired_home.hpp"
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
  // Both passes share the bus and the watcher, but each has a new home and a new companion.
  for (bool byMenu : {true, false}) {
    SCOPED_TRACE(byMenu ? "quit item" : "SIGTERM");
    TempDir home;
    // The watcher may still list the first pass's item, so the second pass waits for the count to
    // grow rather than for a first entry.
    std::size_t before = (*watcher)->registered().size();
    CompanionProcess p(home, {}, {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    ASSERT_TRUE(eventually([&] { return (*watcher)->registered().size() > before; }))
        << p.stderrText();
    const std::string item = (*watcher)->registered().back();
    std::vector<MenuEntry> menu;
    // The item can be registered before its menu is complete, so the menu is read again until it
    // has all 14 entries. A failed read leaves the last good copy in place.
    ASSERT_TRUE(eventually([&] {
      auto m = (*watcher)->menu(item);
      if (m) menu = *m;
      return menu.size() == 14;
    }));
    if (byMenu) {
      // Found by its label, because click() needs the id the companion gave the entry.
      const MenuEntry* quit = findEntry(menu, "Quit Quillmere Companion");
      ASSERT_NE(quit, nullptr);
      ASSERT_TRUE((*watcher)->click(item, quit->id));
    } else {
      p.signal(SIGTERM);
    }
    // Both ways must give exit code 0, so SIGTERM has to be handled rather than left to kill the
    // process.
    EXPECT_EQ(p.waitExit(std::chrono::seconds(5)), 0) << p.stderrText();
    EXPECT_TRUE(
        std::filesystem::exists(home / "config" / "Quillmere" / "companion.json.index.json"))
        << "shutdown writes the engine state";
    EXPECT_EQ(p.stderrText().find("Menu bar unavailable"), std::string::npos);
    EXPECT_EQ(p.stderrText().find("No tray host"), std::string::npos) << p.stderrText();
  }
}

// A notification daemon that takes the call and never answers: the desktop loop that posted
// it goes on serving the menu, and a termination signal still ends the process on time.
TEST(MenuBarProcess, NotificationServerThatNeverAnswersHoldsUpNeitherMenuNorShutdown) {
  auto bus = PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  auto watcher = StatusNotifierWatcher::start(bus->address());
  ASSERT_TRUE(watcher) << watcher.error().message;
  // This server records the calls, which is how the test knows that one is pending.
  auto notifications =
      NotificationServer::start(bus->address(), NotificationServer::Replies::never);
  ASSERT_TRUE(notifications) << notifications.error().message;
  TempDir home;
  std::filesystem::create_directories(home / "music");
  // The content does not matter here: the file counts as a new song all the same, and that sets
  // off the notification.
  std::ofstream(home / "music" / "song.mp3") << "not really audio";
  PairedAccount account;
  seedPairedHome(home, account, {std::filesystem::canonical(home / "music").string()});

  CompanionProcess p(home, {}, {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
  ASSERT_TRUE(p.waitListening()) << p.stderrText();
  ASSERT_TRUE(
      eventually([&] { return !(*notifications)->calls().empty(); }, std::chrono::seconds(20)))
      << "the first scan announces the new song\n"
      << p.stderrText();
  EXPECT_EQ((*notifications)->calls().front().summary, "New music found");
  ASSERT_TRUE(eventually([&] { return !(*watcher)->registered().empty(); })) << p.stderrText();
  const std::string item = (*watcher)->registered().back();

  // Later refreshes reach the tray while the Notify call stays unanswered.
  auto endsWith = [](const std::string& text, const std::string& tail) {
    // The size is compared first, because with a longer tail the subtraction would wrap round and
    // compare() would throw.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  // Entry 3 has to show a finished scan and one of the lines under entry 8 its result. The size is
  // checked before either index is used. Just the end of a line is compared, as the text in front
  // of it is not fixed here.
  EXPECT_TRUE(eventually([&] {
    auto m = (*watcher)->menu(item);
    if (!m || m->size() != 14) return false;
    const auto& lines = (*m)[8].children;
    return (*m)[3].label.starts_with("Last scan ") && !lines.empty() &&
           std::any_of(lines.begin(), lines.end(), [&](const MenuEntry& line) {
             return endsWith(line.label, " · Found 1 new song; identifying music");
           });
  })) << p.stderrText();

  const auto state = home / "config" / "Quillmere" / "companion.json.index.json";
  // The file may have been written while the companion ran. Removing it first means that finding
  // it after the exit proves the shutdown wrote it.
  std::filesystem::remove(state);
  p.signal(SIGTERM);
  // The notification call is still unanswered at this point, so a shutdown that waited for it
  // would run past the five seconds.
  EXPECT_EQ(p.waitExit(std::chrono::seconds(5)), 0) << p.stderrText();
  EXPECT_TRUE(std::filesystem::exists(state)) << "shutdown writes the engine state";
}

}  // namespace
}  // namespace quillmere::test
