// The small operations that change what the user sees: task, activity log, notifications and
// the notification preference. Each takes `mu` itself: call them without holding it.
#pragma once

#include <string>

#include "core/server.hpp"

namespace quillmere {

void addActivity(server& s, std::string message) EXCLUDES(s.mu);
void setTask(server& s, TaskPhase phase, std::string message) EXCLUDES(s.mu);
// Posts a desktop notification when the user allows notifications.
void notify(server& s, const std::string& title, const std::string& body) EXCLUDES(s.mu);
// Stores and saves the preference; on a failed save the old preference stays.
Status setNotifications(server& s, bool enabled) EXCLUDES(s.configMu, s.mu);

}  // namespace quillmere
