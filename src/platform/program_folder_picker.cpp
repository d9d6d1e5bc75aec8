// Folder dialogs run as child programs (zenity, kdialog), bound to the request's deadline and
// stop signal: either one kills the child.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/child_process.hpp"
#include "platform/folder_picker.hpp"
#include "util/deadline.hpp"
#include "util/trim_space.hpp"

namespace quillmere {
namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;

// poll(2) wakes at least this often, in milliseconds.
constexpr int kLongestWait = 60'000;

}  // namespace

std::optional<Result<std::string>> pickWithProgram(const std::vector<std::string>& argv,
                                                   const pickContext& ctx) {
  const std::string& program = argv.front();
  auto child = ChildProcess::spawnCapturingOutput(argv);
  if (!child) {
    if (child.error().code == ENOENT) return std::nullopt;
    return std::unexpected(child.error());
  }
  // The stop signal wakes the poll below through an eventfd.
  UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopped) return systemError("eventfd", "", errno);
  std::stop_callback onStop(ctx.stop, [fd = stopped.get()] {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  // Leaving early destroys `child`, which kills and reaps the dialog.
  std::string output;
  char buffer[4096];
  while (true) {
    if (ctx.stop.stop_requested()) return fail(program + " stopped: the request ended");
    int timeout = millisecondsUntil(ctx.deadline, kLongestWait);
    if (timeout == 0) return fail(program + " did not answer before the deadline");
    pollfd fds[2] = {{child->output(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return systemError("poll", "", errno);
    if (ready <= 0 || fds[0].revents == 0) continue;
    ssize_t n = ::read(child->output(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return systemError("read", program, errno);
    if (n == 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
    if (output.size() > kMaxOutput) return fail(program + " wrote too much");
  }
  auto status = child->waitUntil(ctx.deadline);
  if (!status) return fail(program + " did not answer before the deadline");
  std::string path(trimSpace(output));
  if (WIFEXITED(*status)) {
    int code = WEXITSTATUS(*status);
    if ((code == 0 || code == 1) && path.empty()) return pickCancelled();
    if (code == 0) return path;
    return fail(program + " exited with status " + std::to_string(code));
  }
  if (WIFSIGNALED(*status))
    return fail(program + " was ended by signal " + std::to_string(WTERMSIG(*status)));
  return fail(program + " ended abnormally");
}

}  // namespace quillmere
