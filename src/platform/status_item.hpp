// The desktop's status item and its menu: a StatusNotifierItem on the session bus,
// registered with the desktop's StatusNotifierWatcher (at once, and again whenever a watcher
// appears), whose menu is exported through com.canonical.dbusmenu. A menu item's tooltip is
// its "accessible-desc"; a checkbox item is a "checkmark" toggle. A title longer than 64
// characters is shown cut short with "…", and its whole text becomes the "accessible-desc".
//
// Threads: `run` owns the calling (main) thread with the GLib main loop of the default
// context. Items are added in the `ready` callback, on that thread. Every other operation
// may be called from any thread; changes are carried out by the loop. Clicks are queued and
// taken with `nextClick`. Whoever calls the operations from another thread must be done
// before the object is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "util/error.hpp"

namespace quillmere {

class StatusItem {
 public:
  using ItemId = int;
  using Clock = std::chrono::steady_clock;

  // Connects to the session bus; fails with the bus's reason when there is none.
  static Result<std::unique_ptr<StatusItem>> connect();
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Exports the item, calls `ready`, and runs the loop until `quit` or `stop`; then `exit`.
  // `noHost` is called once, on the loop's thread, when the desktop has no tray host
  // (StatusNotifierWatcher) as the loop starts; the item registers if one appears later.
  void run(std::stop_token stop, const std::function<void()>& ready,
           const std::function<void()>& exit, std::function<void()> noHost = {});
  // Ends the loop; harmless more than once and after it ended.
  void quit();

  // The item's image, from PNG bytes (nothing when they cannot be decoded), and its tooltip.
  void setImage(std::span<const std::uint8_t> png);
  void setTooltip(std::string text);

  ItemId addItem(const std::string& title, const std::string& tooltip);
  ItemId addCheckbox(const std::string& title, const std::string& tooltip, bool checked);
  ItemId addSubmenuItem(ItemId parent, const std::string& title, const std::string& tooltip);
  void addSeparator();

  void setTitle(ItemId item, std::string title);
  void setEnabled(ItemId item, bool enabled);
  void setChecked(ItemId item, bool checked);
  void setVisible(ItemId item, bool visible);

  // The next clicked item; nothing once `deadline` passes or `stop` fires first.
  std::optional<ItemId> nextClick(std::stop_token stop, Clock::time_point deadline);

  struct State;
  explicit StatusItem(std::unique_ptr<State> state);  // through connect()

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quillmere
