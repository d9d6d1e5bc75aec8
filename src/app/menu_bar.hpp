// The companion's menu in the desktop's status item. Built once when the item exists; a task
// of its own redraws it every second from the server record and hands each click to the
// operation it names. The menu holds no state of its own.
#pragma once

#include <stop_token>
#include <string>

#include "core/server.hpp"
#include "util/time.hpp"

namespace quillmere {

// Runs the desktop loop with the menu on the calling (main) thread until the menu's quit
// item or `stop` ends it; the quit item and a loop that ends by itself fire `stop`. Without a
// session bus: one log line, and the loop runs without a menu.
void runMenuBar(server& s, std::stop_source stop) EXCLUDES(s.mu);

// "9:05 AM": `t` in the local time zone, the hour from 1 to 12, the minute in two digits.
std::string menuClock(const Time& t);

}  // namespace quillmere
