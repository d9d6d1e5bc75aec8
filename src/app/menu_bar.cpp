/*
 * Shows the companion's state in a desktop menu and turns clicks into operations on the server
 * record. The status item's loop runs on the calling thread; once the item is ready, its callback
 * builds the menu and starts a second thread, which alternates between redrawing and waiting for a
 * click. Both threads share one stop source: the quit item requests stop through it, and the menu
 * task answers a stop by telling the status item to quit.
 */
#include "app/menu_bar.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "account/pairing.hpp"
#include "core/status.hpp"
#include "platform/logo.hpp"
#include "platform/main_loop.hpp"
#include "platform/status_item.hpp"
#include "platform/url_opener.hpp"
#include "sync/workers.hpp"
#include "util/log.hpp"

namespace quillmere {

namespace {

using ItemId = StatusItem::ItemId;
using Clock = StatusItem::Clock;

constexpr auto kRefreshEvery = std::chrono::seconds(1);
constexpr std::size_t kActivityShown = 10;

struct MenuItems {
  ItemId status, account, lastScan;
  ItemId open, folders, refresh, recent, notifications, disconnect, help, quit;
  std::array<ItemId, kActivityShown> activity;
};

// On the loop's thread, once the status item exists.
MenuItems buildMenu(StatusItem& bar) {
  bar.setImage(kLogoPng);
  bar.setTooltip("Quillmere Companion");
  auto info = [&](const std::string& title) {
    ItemId id = bar.addItem(title, "");
    // Information lines are disabled because they only show text; menuTask has no branch for their
    // ids.
    bar.setEnabled(id, false);
    return id;
  };
  MenuItems m;
  info("Quillmere Companion " + std::string(kVersion));
  m.status = info("Starting…");
  m.account = info("Not connected to an account");
  m.lastScan = info("No completed scan yet");
  bar.addSeparator();
  m.open = bar.addItem("Open Quillmere", "Open your music app");
  m.folders = bar.addItem("Computer & folders…", "Manage pairing, selected folders and scans");
  m.refresh = bar.addItem("Refresh library", "Rescan chosen folders and synchronize changes");
  m.recent = bar.addItem("Recent activity", "Latest indexing and synchronization tasks");
  // The lines are all created here, since refresh only retitles, shows or hides them and never
  // adds one.
  for (auto& line : m.activity) {
    line = bar.addSubmenuItem(m.recent, "—", "");
    bar.setEnabled(line, false);
  }
  // The unchecked start is provisional: the task refreshes once before it first waits for a click,
  // and that sets the box from the config.
  m.notifications = bar.addCheckbox("Notify me about new music",
                                    "Enable native start/completion notifications", false);
  m.disconnect =
      bar.addItem("Disconnect account", "Revoke this computer; retain files and folder choices");
  bar.addSeparator();
  m.help = bar.addItem("Help & about", "Version and collection help");
  m.quit =
      bar.addItem("Quit Quillmere Companion", "Stop scanning, synchronization and local playback");
  return m;
}

void refresh(server& s, StatusItem& bar, const MenuItems& m) {
  std::vector<activity> log;
  scanTask task;
  std::int64_t accountId;
  bool notifications;
  {
    // The values are copied under `mu` and drawn after its release, so slow calls to the status
    // item do not hold up other users of the record.
    MutexLock lock(s.mu);
    log = s.library.state.Activity;
    task = s.library.state.Task;
    accountId = s.account.credentials.AccountID;
    notifications = s.config.Notifications;
  }
  bar.setTitle(m.status, task.Message);
  bool connected = accountId >= 1;
  bar.setTitle(m.account, connected ? "Connected to your account" : "Not connected to an account");
  bar.setEnabled(m.disconnect, connected);
  // The time is zero until a scan has completed; until then the line keeps the text that buildMenu
  // gave it.
  if (!task.LastScan.isZero())
    bar.setTitle(m.lastScan,
                 fmt::format("Last scan {} · {} files", menuClock(task.LastScan), task.Total));
  bar.setChecked(m.notifications, notifications);
  for (std::size_t i = 0; i < m.activity.size(); ++i) {
    if (i < log.size()) {
      bar.setTitle(m.activity[i], menuClock(log[i].At) + " · " + log[i].Message);
      bar.setVisible(m.activity[i], true);
    } else {
      bar.setVisible(m.activity[i], false);
    }
  }
  // The loop has just hidden every line, so the first is brought back to say that there is nothing
  // to list.
  if (log.empty()) {
    bar.setTitle(m.activity[0], "No completed tasks yet");
    bar.setVisible(m.activity[0], true);
  }
}

// Disconnecting may wait on the service: it runs on a thread of its own, counted among the
// background work that shutdown waits for.
void startDisconnect(server& s) {
  // Counted before the thread starts: the thread is detached and cannot be joined, so the count is
  // the only sign that it is still running.
  s.backgroundWorkers.add(1);
  try {
    std::thread([&s] {
      disconnectAccount(s);
      s.backgroundWorkers.done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread was created to call done(), so the count is taken back here; otherwise a wait for
    // it to reach zero would not end.
    s.backgroundWorkers.done();
  }
}

void menuTask(server& s, StatusItem& bar, const MenuItems& m, std::stop_source stop) {
  const std::stop_token token = stop.get_token();
  const std::string origin = s.origin;
  auto due = Clock::now();
  for (;;) {
    if (Clock::now() >= due) {
      refresh(s, bar, m);
      // Redraws keep their one-second rhythm without piling up. If one was due at 10.0 and ends at
      // 10.2, the next is due at 11.0; if it ends at 13.5, the next is due at 13.5, and the missed
      // ones are dropped.
      due = std::max(due + kRefreshEvery, Clock::now());
    }
    auto clicked = bar.nextClick(token, due);
    // Tested before the click is looked at, so a click that arrives together with a stop is not
    // carried out.
    if (token.stop_requested()) break;
    if (!clicked) continue;
    ItemId id = *clicked;
    if (id == m.notifications) {
      bool on;
      {
        MutexLock lock(s.mu);
        // The new value is the opposite of the record's, not of the checkbox, which is only as
        // fresh as the last redraw.
        on = s.config.Notifications;
      }
      if (auto set = setNotifications(s, !on); !set)
        logLine("Notification preference could not be saved: " + set.error().message);
    } else if (id == m.disconnect) {
      startDisconnect(s);
    } else if (id == m.refresh) {
      requestScan(s, ScanReason::ManualRefresh);
    } else if (id == m.help) {
      openWeb(origin + "/help");
    } else if (id == m.folders) {
      openWeb(origin + "/local");
    } else if (id == m.open) {
      openWeb(origin + "/home");
    } else if (id == m.quit) {
      stop.request_stop();
      break;
    }
  }
  bar.quit();
}

// Builds the menu and starts the menu task: the facility's ready callback.
std::jthread runTray(server& s, StatusItem& bar, std::stop_source stop) {
  MenuItems items = buildMenu(bar);
  // The ids are copied into the thread, but `s` and `bar` are references and must outlive it.
  return std::jthread([&s, &bar, items, stop] { menuTask(s, bar, items, stop); });
}

}  // namespace

std::string menuClock(const Time& t) {
  std::time_t seconds = static_cast<std::time_t>(t.unixSeconds);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // Hours 0 and 12 both give 12, and 13 gives 1: 00:05 becomes "12:05 AM" and 13:05 becomes "1:05
  // PM".
  int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format("{}:{:02} {}", hour, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

void runMenuBar(server& s, std::stop_source stop) {
  auto bar = StatusItem::connect();
  if (!bar) {
    logLine("Menu bar unavailable: " + bar.error().message);
    runMainLoop(stop.get_token());
    return;
  }
  StatusItem& item = **bar;
  // Declared after the item, so that the task has ended before the item goes.
  std::jthread task;
  auto startTray = [&] { task = runTray(s, item, stop); };
  auto noTrayHost = [] {
    logLine("No tray host on this desktop; the companion runs without a menu");
  };
  // The menu task watches this stop source, not its jthread's own token, so without this request
  // the join at the end of the function could wait forever after the loop ended by itself.
  auto quit = [&] { stop.request_stop(); };
  item.run(stop.get_token(), startTray, quit, noTrayHost);
}

}  // namespace quillmere
