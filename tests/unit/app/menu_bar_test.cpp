// The menu in the desktop's status item, run in process on a private session bus and read and
// clicked the way a tray does, through a StatusNotifierWatcher of the test's own.
#include "app/menu_bar.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/companion_process.hpp"
#include "support/private_bus.hpp"
#include "support/scoped_env.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using test::MenuEntry;

// Parses a time for the tests. A bad text is recorded as a failure and gives a default Time, so
// the test goes on without reading an empty result.
Time at(const char* rfc3339) {
  auto t = parseRfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

TEST(MenuClock, HourAndMinuteInTheLocalZone) {
  // The zone is set in the environment first and then loaded by tzset, so the expected hours do
  // not depend on the machine.
  test::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  struct Case {
    const char* at;
    const char* shown;
  };
  // Midnight and noon must both show as 12, seconds are dropped rather than rounded (21:30:59 is
  // 9:30 PM), and an offset is converted: 10:00 at +02:00 is 8:00 AM in UTC.
  const Case cases[] = {
      {"2026-12-15T09:05:00Z", "9:05 AM"},  {"2026-12-15T21:30:59Z", "9:30 PM"},
      {"2026-12-15T00:00:00Z", "12:00 AM"}, {"2026-12-15T12:07:00Z", "12:07 PM"},
      {"2026-12-15T11:59:00Z", "11:59 AM"}, {"2026-12-15T10:00:00+02:00", "8:00 AM"}};
  for (const auto& c : cases) EXPECT_EQ(menuClock(at(c.at)), c.shown) << c.at;
}

// Runs the menu bar on a thread of its own against a private bus. SetUp returns once the status
// item has registered, so a test can read the menu at once; after that the test and the loop share
// the server record, whose state is changed under its mutex.
class MenuBar : public ::testing::Test {
 protected:
  void SetUp() override {
    ::tzset();
    auto started = test::PrivateBus::start();
    ASSERT_TRUE(started) << started.error().message;
    bus_.emplace(std::move(*started));
    // The loop is given no bus address, so the environment has to name the private bus before its
    // thread starts.
    busEnv_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    // The watcher is on the bus before the loop starts, so it is there to take the registration.
    auto watcher = test::StatusNotifierWatcher::start(bus_->address());
    ASSERT_TRUE(watcher) << watcher.error().message;
    watcher_ = std::move(*watcher);
    test::installStubs(home_);
    // The stub folder comes first in PATH, ahead of the programs of the same name on the machine.
    pathEnv_.emplace("PATH", (home_ / "bin").string() + ":" + std::getenv("PATH"));
    // A service address that refuses connections: disconnecting fails.
    s_ = test::testServer(home_ / "config" / "Quillmere" / "companion.json", "http://127.0.0.1:9");
    // ended_ is set after runMenuBar returns, which lets a test see the end of the loop without
    // joining it.
    loop_ = std::thread([this] {
      runMenuBar(*s_, stop_);
      ended_ = true;
    });
    ASSERT_TRUE(test::eventually([&] { return !watcher_->registered().empty(); }))
        << "the status item registers with the watcher";
    item_ = watcher_->registered().front();
  }

  // Also runs when SetUp gave up early or a test has joined the thread itself, hence the joinable
  // check. Destroying a thread that is still joinable would end the whole test program.
  void TearDown() override {
    stop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  // A failed read is recorded and gives an empty menu, so callers check the size before they index
  // into it.
  std::vector<MenuEntry> menu() {
    auto entries = watcher_->menu(item_);
    EXPECT_TRUE(entries) << entries.error().message;
    return entries ? *entries : std::vector<MenuEntry>{};
  }
  // Waits until `check` holds for the menu as the tray reads it.
  bool menuShows(const std::function<bool(const std::vector<MenuEntry>&)>& check) {
    // The menu follows the server's state with a delay, so a change is polled for, up to 5
    // seconds, instead of being expected at once.
    return test::eventually([&] { return check(menu()); }, 5s);
  }
  // Clicks the entry as the tray shows it now. The menu may be laid out anew between the read
  // and the click (its items then have new ids), as a tray also finds: read it again and retry.
  void click(const std::string& label) {
    // Keeps the reason of the last failed attempt for the message below.
    std::string why;
    auto attempt = [&] {
      auto entries = menu();
      // The pointer leads into `entries`, which therefore has to live until the click is sent.
      const MenuEntry* e = test::findEntry(entries, label);
      if (e == nullptr) {
        why = "not in the menu";
        return false;
      }
      auto done = watcher_->click(item_, e->id);
      if (!done) why = done.error().message;
      return done.has_value();
    };
    const bool clicked = test::eventually(attempt, 5s);
    ASSERT_TRUE(clicked) << label << ": " << why;
  }

  // Set while the fixture is constructed, so the tzset at the start of SetUp already sees UTC.
  test::ScopedEnv tz_{"TZ", "UTC"};
  // Declared ahead of the variables below because their values are built from its path.
  test::TempDir home_;
  // Where the themed icon would be installed; nothing is, unless a test puts it there.
  test::ScopedEnv dataHome_{"XDG_DATA_HOME", (home_ / "data").string()};
  test::ScopedEnv dataDirs_{"XDG_DATA_DIRS", (home_ / "system").string()};
  // Optional because the address is known only once the bus has started. Declared before the
  // watcher, the bus also outlives it.
  std::optional<test::PrivateBus> bus_;
  std::optional<test::ScopedEnv> busEnv_, pathEnv_;
  std::unique_ptr<test::StatusNotifierWatcher> watcher_;
  std::unique_ptr<server> s_;
  std::stop_source stop_;
  std::thread loop_;
  // Written by the loop's thread and read by the test's, hence atomic.
  std::atomic<bool> ended_{false};
  std::string item_;
};

TEST_F(MenuBar, BuiltInOrderWithItsImageAndTooltips) {
  auto tooltip = watcher_->tooltip(item_);
  ASSERT_TRUE(tooltip);
  EXPECT_EQ(*tooltip, "Quillmere Companion");
  auto widths = watcher_->iconWidths(item_);
  ASSERT_TRUE(widths);
  // The list may offer further sizes; the test asks just for a 16 pixel image among them.
  EXPECT_NE(std::find(widths->begin(), widths->end(), 16), widths->end());
  auto name = watcher_->iconName(item_);
  ASSERT_TRUE(name);
  // The data folders point into the empty temporary home, so no themed icon is found and no name
  // is offered.
  EXPECT_EQ(*name, "");

  struct Expected {
    const char* label;  // nullptr: a separator
    const char* tooltip;
    bool enabled;
  };
  // Compared by position, separators included. The later tests use the same positions: 1 is the
  // task, 2 the account, 3 the last scan, 8 the activity, 9 the notifications and 10 the
  // disconnection.
  const Expected expected[] = {
      {"Quillmere Companion 0.3.5", "", false},
      {"Starting companion", "", false},  // the task's message, from the first refresh on
      {"Not connected to an account", "", false},
      {"No completed scan yet", "", false},
      {nullptr, "", true},
      {"Open Quillmere", "Open your music app", true},
      {"Computer & folders…", "Manage pairing, selected folders and scans", true},
      {"Refresh library", "Rescan chosen folders and synchronize changes", true},
      {"Recent activity", "Latest indexing and synchronization tasks", true},
      {"Notify me about new music", "Enable native start/completion notifications", true},
      {"Disconnect account", "Revoke this computer; retain files and folder choices", false},
      {nullptr, "", true},
      {"Help & about", "Version and collection help", true},
      {"Quit Quillmere Companion", "Stop scanning, synchronization and local playback", true},
  };
  // Waits for the first refresh, which puts the task's message into entry 1; a read before that
  // could find another label.
  ASSERT_TRUE(menuShows(
      [](const auto& m) { return m.size() == 14 && m[1].label == "Starting companion"; }));
  auto m = menu();
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    if (expected[i].label == nullptr) {
      EXPECT_EQ(m[i].type, "separator");
      continue;
    }
    EXPECT_EQ(m[i].label, expected[i].label);
    EXPECT_EQ(m[i].description, expected[i].tooltip);
    EXPECT_EQ(m[i].enabled, expected[i].enabled);
  }
  EXPECT_EQ(m[9].toggleType, "checkmark");
  // A fresh start: one line saying so, nine hidden.
  const auto& lines = m[8].children;
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0].label, "No completed tasks yet");
  EXPECT_TRUE(lines[0].visible);
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_FALSE(lines[i].visible) << i;
  for (const auto& line : lines) EXPECT_FALSE(line.enabled);
}

// The same menu bar, started once the themed icon is installed.
class MenuBarWithInstalledIcon : public MenuBar {
 protected:
  // The icon has to be in place before the base SetUp starts the loop. Its path lies under the
  // folder that XDG_DATA_DIRS names, in the hicolor theme.
  void SetUp() override {
    const auto icon = home_ / "system/icons/hicolor/scalable/apps/quillmere-companion.svg";
    std::filesystem::create_directories(icon.parent_path());
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // menu bar starts.
    std::ofstream(icon) << "<svg/>";
    MenuBar::SetUp();
  }
};

TEST_F(MenuBarWithInstalledIcon, OffersTheIconByNameAndKeepsTheImage) {
  auto name = watcher_->iconName(item_);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "quillmere-companion");
  // Offering a name must not replace the image: both are there.
  auto widths = watcher_->iconWidths(item_);
  ASSERT_TRUE(widths);
  EXPECT_NE(std::find(widths->begin(), widths->end(), 16), widths->end());
}

TEST_F(MenuBar, RefreshShowsAccountLastScanAndTheTenNewestLines) {
  {
    // The loop's thread reads this state meanwhile. Making the changes under one lock keeps it
    // from seeing half of them.
    std::lock_guard lock(s_->mu);
    s_->account.credentials.AccountID = 7;
    s_->library.state.Task.LastScan = at("2026-12-15T09:05:00Z");
    s_->library.state.Task.Total = 1;
    // i = 12 adds "entry 1" at the front and i = 1 adds "entry 12" at the back. The menu has ten
    // lines, so entries 11 and 12 must not appear.
    for (int i = 12; i >= 1; --i)  // newest first: "entry 1" is the newest
      s_->library.state.Activity.push_back(
          {at("2026-12-15T21:30:00Z"), "entry " + std::to_string(13 - i)});
  }
  EXPECT_TRUE(menuShows([](const auto& m) {
    return m.size() == 14 && m[2].label == "Connected to your account" && m[10].enabled &&
           m[3].label == "Last scan 9:05 AM · 1 files";
  }));
  auto m = menu();
  const auto& lines = m[8].children;
  ASSERT_EQ(lines.size(), 10u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].label, "9:30 PM · entry " + std::to_string(i + 1));
    EXPECT_TRUE(lines[i].visible);
  }

  {
    std::lock_guard lock(s_->mu);
    s_->library.state.Task.LastScan = at("2026-12-15T21:30:00Z");
    s_->library.state.Task.Total = 240;
    // Two entries remain, so the second line stays visible and the third is hidden. The lines are
    // hidden, not removed, so the menu keeps its layout.
    s_->library.state.Activity.resize(2);
  }
  EXPECT_TRUE(menuShows([](const auto& m) {
    return m.size() == 14 && m[3].label == "Last scan 9:30 PM · 240 files" &&
           m[8].children[1].visible && !m[8].children[2].visible;
  }));
}

// A long line (a matching summary runs to hundreds of characters) would make the whole menu
// as wide as itself: it is cut to 64 characters, and the whole text is in the description.
TEST_F(MenuBar, LongLinesAreShortenedWithTheWholeTextInTheDescription) {
  const std::string summary =
      "Matched 3 songs: Ólafur Arnalds — Some Kind of Peace, Nils Frahm — Spaces, Hania Rani — "
      "Home";
  // Exactly at the limit: whole as the task's message, but 74 characters long in an activity line,
  // where "9:30 PM · " adds 10.
  const std::string sixtyFour(64, 'x');
  {
    std::lock_guard lock(s_->mu);
    s_->library.state.Task.Message = summary;
    s_->library.state.Activity = {{at("2026-12-15T21:30:00Z"), summary},
                                  {at("2026-12-15T21:30:00Z"), sixtyFour}};
  }
  // A fresh start shows a single activity line, so a visible second one means that the new state
  // has arrived.
  ASSERT_TRUE(menuShows([](const auto& m) { return m.size() == 14 && m[8].children[1].visible; }));
  auto m = menu();
  // The 64 count characters, not bytes, and include the ellipsis: 63 characters of text and "…".
  // The accented letter and the dashes take several bytes each in UTF-8 and still count as one.
  EXPECT_EQ(m[1].label, "Matched 3 songs: Ólafur Arnalds — Some Kind of Peace, Nils Frah…");
  EXPECT_EQ(m[1].description, summary);
  const auto& lines = m[8].children;
  EXPECT_EQ(lines[0].label, "9:30 PM · Matched 3 songs: Ólafur Arnalds — Some Kind of Peace,…");
  EXPECT_EQ(lines[0].description, "9:30 PM · " + summary);
  // 10 characters of time and dot, 53 of the text and the ellipsis make 64.
  EXPECT_EQ(lines[1].label, "9:30 PM · " + sixtyFour.substr(0, 53) + "…");
  EXPECT_EQ(lines[1].description, "9:30 PM · " + sixtyFour);

  // Once the text fits again, the label is whole and the description goes.
  {
    std::lock_guard lock(s_->mu);
    s_->library.state.Task.Message = sixtyFour;
  }
  ASSERT_TRUE(menuShows([&](const auto& m) { return m.size() == 14 && m[1].label == sixtyFour; }));
  // A text of exactly 64 characters is not cut, so it needs no description.
  EXPECT_EQ(menu()[1].description, "");
}

TEST_F(MenuBar, ClicksReachTheirOperations) {
  // The check mark follows the stored preference, set through the operation by the click.
  bool before;
  {
    std::lock_guard lock(s_->mu);
    // Read first because the click toggles the preference; the checks below expect the opposite,
    // whichever value it had.
    before = s_->config.Notifications;
  }
  click("Notify me about new music");
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(s_->mu);
    return s_->config.Notifications != before;
  }));
  // The mark is 1 for on and 0 for off, so a preference that was on before the click now shows 0.
  EXPECT_TRUE(menuShows(
      [&](const auto& m) { return m.size() == 14 && m[9].toggleState == (before ? 0 : 1); }));

  click("Refresh library");
  // tryTake gives an empty optional until the click has been handled, so it is polled; the reason
  // it returns is also taken off the wake signal.
  EXPECT_TRUE(test::eventually(
      [&] { return s_->wake.tryTake() == std::optional<ScanReason>(ScanReason::ManualRefresh); }));

  click("Open Quillmere");
  click("Computer & folders…");
  click("Help & about");
  EXPECT_TRUE(test::eventually([&] { return test::openedUrls(home_).size() == 3; }));
  auto opened = test::openedUrls(home_);
  // The pages may be recorded in another order than they were clicked, so the list is sorted
  // before comparing.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:9/help", "http://127.0.0.1:9/home",
                                              "http://127.0.0.1:9/local"}));

  // A disconnect that fails shows in the status line.
  {
    std::lock_guard lock(s_->mu);
    // An account number other than 0 enables the disconnect entry. The click waits until the menu
    // shows that.
    s_->account.credentials.AccountID = 7;
    s_->account.credentials.Token = "token";
  }
  ASSERT_TRUE(menuShows([](const auto& m) { return m.size() == 14 && m[10].enabled; }));
  click("Disconnect account");
  // The record's origin refuses connections, so the attempt fails and its message becomes the
  // task's line.
  EXPECT_TRUE(menuShows([](const auto& m) {
    return m.size() == 14 &&
           m[1].label == "Could not disconnect. Try again when Quillmere is reachable.";
  }));
  // Lets the work started by the clicks finish before the menu bar is told to quit.
  EXPECT_TRUE(s_->backgroundWorkers.waitUntil(std::chrono::steady_clock::now() + 20s));

  click("Quit Quillmere Companion");
  // Joined without requesting a stop here, so it returns because the click ended the loop.
  // TearDown then finds nothing left to join.
  loop_.join();
  EXPECT_TRUE(stop_.stop_requested()) << "quit fires the stop signal";
}

TEST_F(MenuBar, StopSignalEndsTheLoop) {
  // A full menu proves that the loop is up, which gives the check of ended_ on the next line its
  // meaning.
  ASSERT_EQ(menu().size(), 14u) << "the loop serves the menu";
  EXPECT_FALSE(ended_) << "the loop runs until the stop signal";
  stop_.request_stop();
  // Polled before the join, so a loop that does not end in time is reported with this message.
  EXPECT_TRUE(test::eventually([&] { return ended_.load(); }, 20s))
      << "the loop ends at the stop signal";
  loop_.join();
}

TEST(MenuBarWithoutBus, LogsOnceAndRunsTheLoopUntilStopped) {
  test::TempDir home;
  // The address names a socket in a fresh folder where none exists, so connecting to the bus
  // fails.
  test::ScopedEnv busEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
  test::ScopedEnv display("DISPLAY", std::nullopt);
  auto made =
      test::testServer(home / "config" / "Quillmere" / "companion.json", "http://127.0.0.1:9");
  std::stop_source stop;
  // Capturing starts before the thread and is read after the join, so it holds everything the loop
  // writes.
  testing::internal::CaptureStderr();
  std::thread loop([&] { runMenuBar(*made, stop); });
  stop.request_stop();  // before or after the loop starts: it ends either way
  loop.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Menu bar unavailable: "), std::string::npos) << err;
  // One line break means one logged line: the failure is reported once and not repeated while the
  // loop runs.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace quillmere
