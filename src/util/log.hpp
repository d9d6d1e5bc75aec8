// The companion's log: one line per event on standard error,
// "YYYY/MM/DD HH:MM:SS message" in local time, a newline added when the message lacks one.
// Thread-safe: each line goes out in a single write.
#pragma once

#include <string>
#include <string_view>

#include "util/mutex.hpp"

namespace quillmere {

void logLine(std::string_view message);

// Logs a line only when it differs from the last one logged through this object, for a state
// that is told of again and again but seldom changes (which audio probe a scan uses).
// Thread-safe.
class LogWhenChanged {
 public:
  void operator()(std::string line) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::string last_ GUARDED_BY(mu_);
};

// The line as logLine writes it, for a given local broken-down time (exposed for tests).
struct LocalClock {
  int year, month, day, hour, minute, second;
};
std::string formatLogLine(const LocalClock& clock, std::string_view message);

}  // namespace quillmere
