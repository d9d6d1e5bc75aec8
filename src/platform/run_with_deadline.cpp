#include "platform/run_with_deadline.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/child_process.hpp"
#include "util/deadline.hpp"

namespace quillmere {
namespace {

// poll(2) wakes at least this often, in milliseconds.
constexpr int kLongestWait = 60'000;

}  // namespace

Result<finishedRun> runWithDeadline(const std::vector<std::string>& argv,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::size_t outputLimit, std::stop_token stop) {
  // The stop signal wakes the waits below through an eventfd; none is needed when it can
  // never fire.
  UniqueFd stopped;
  if (stop.stop_possible()) {
    stopped.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopped) return systemError("eventfd", "", errno);
  }
  std::stop_callback onStop(stop, [fd = stopped.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  if (stop.stop_requested()) return fail("stopped");
  auto child = ChildProcess::spawnCapturingOutput(argv);
  if (!child) return std::unexpected(child.error());

  // Leaving early destroys `child`, which kills and reaps the program.
  finishedRun run;
  std::array<char, 16384> buffer;
  while (true) {
    int timeout = millisecondsUntil(deadline, kLongestWait);
    if (timeout == 0) return fail("timed out");
    pollfd p[2] = {{child->output(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    int ready = ::poll(p, 2, timeout);
    if (ready < 0 && errno != EINTR) return systemError("poll", "", errno);
    if (p[1].revents != 0) return fail("stopped");
    if (ready <= 0) continue;
    // Never ask for more than one byte past the limit: that byte is enough to refuse.
    std::size_t room = outputLimit + 1 - run.output.size();
    ssize_t n = ::read(child->output(), buffer.data(), std::min(buffer.size(), room));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return systemError("read", "", errno);
    }
    if (n == 0) break;
    run.output.append(buffer.data(), static_cast<std::size_t>(n));
    if (run.output.size() > outputLimit) return fail("output too long");
  }
  auto status = child->waitUntil(deadline, stopped.get());
  if (!status) return fail(stop.stop_requested() ? "stopped" : "timed out");
  run.status = *status;
  return run;
}

}  // namespace quillmere
