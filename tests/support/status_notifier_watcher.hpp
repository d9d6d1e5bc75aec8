// A StatusNotifierWatcher of the test's own on a given bus, standing in for the desktop's
// tray: it owns org.kde.StatusNotifierWatcher, records the items that register, and reads
// and clicks an item's menu the way a tray does (GetLayout, Event "clicked"). Serves
// registrations on a thread of its own; thread-safe; stopped when destroyed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace quillmere::test {

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;         // "separator" or empty
  std::string toggleType;   // "checkmark" or empty
  std::string description;  // accessible-desc: the tooltip
  bool enabled = true;
  bool visible = true;
  int toggleState = -1;
  std::vector<MenuEntry> children;
};

class StatusNotifierWatcher {
 public:
  static Result<std::unique_ptr<StatusNotifierWatcher>> start(const std::string& busAddress);
  StatusNotifierWatcher() = default;  // not running: use start()
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // The bus names that registered an item so far, in order.
  std::vector<std::string> registered() const;

  // The item's top-level menu entries, read through its "Menu" property.
  Result<std::vector<MenuEntry>> menu(const std::string& item);
  Status click(const std::string& item, int id);
  // The item's tooltip title and the widths of the images it offers.
  Result<std::string> tooltip(const std::string& item);
  Result<std::vector<int>> iconWidths(const std::string& item);
  // The themed icon's name it offers ("" for none).
  Result<std::string> iconName(const std::string& item);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The first entry labelled `label` at any depth; nullptr when there is none.
const MenuEntry* findEntry(const std::vector<MenuEntry>& entries, const std::string& label);

}  // namespace quillmere::test
