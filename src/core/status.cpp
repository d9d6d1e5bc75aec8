#include "core/status.hpp"

namespace quillmere {

void addActivity(server& s, std::string message) {
  MutexLock lock(s.mu);
  auto& log = s.library.state.Activity;
  log.insert(log.begin(), activity{Time::now(), std::move(message)});
  if (log.size() > kActivityLines) log.resize(kActivityLines);
}

void setTask(server& s, TaskPhase phase, std::string message) {
  MutexLock lock(s.mu);
  s.library.state.Task.Phase = phase;
  s.library.state.Task.Message = std::move(message);
}

void notify(server& s, const std::string& title, const std::string& body) {
  bool allowed;
  {
    MutexLock lock(s.mu);
    allowed = s.config.Notifications;
  }
  if (allowed && s.desktop.postNotification) s.desktop.postNotification(title, body);
}

Status setNotifications(server& s, bool enabled) {
  // Saved even when unchanged: the file is rewritten whole on every change of the preference.
  auto saved = changeConfig(s, [enabled](config& c) {
    c.Notifications = enabled;
    return true;
  });
  // Linux desktops need no permission to post notifications, so switching on asks nothing.
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace quillmere
