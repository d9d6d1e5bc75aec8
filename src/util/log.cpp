// Log lines on standard error (see log.hpp).
#include "util/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quillmere {

std::string formatLogLine(const LocalClock& clock, std::string_view message) {
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", clock.year, clock.month,
                                 clock.day, clock.hour, clock.minute, clock.second);
  line += message;
  if (!line.ends_with('\n')) line += '\n';
  return line;
}

void logLine(std::string_view message) {
  LocalClock clock{};
  const std::time_t now = std::time(nullptr);
  if (std::tm local{}; localtime_r(&now, &local) != nullptr) {
    clock = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour,        local.tm_min,     local.tm_sec};
  }
  const std::string line = formatLogLine(clock, message);

  // The whole line in one call, so lines from different threads never interleave; only an
  // interrupted or short write (a full pipe) needs another call for the rest.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LogWhenChanged::operator()(std::string line) {
  {
    MutexLock lock(mu_);
    if (line == last_) return;
    last_ = line;
  }
  logLine(line);
}

}  // namespace quillmere
