// quillmere-probe: the companion's long-lived audio prober. The companion starts it for a scan
// and asks it about one file after another over its standard input and output:
//
//   greeting  the prober first writes one reply whose payload is "quillmere-probe 1", followed
//             by " landlock" when the file system is closed to it but for reading;
//   request   an absolute path followed by one NUL byte (a path holds any other byte);
//   reply     a netstring, "<length in decimal>:<payload>,", with the payload of probeFile
//             (media_probe.hpp); an empty payload means nothing could be read.
//
// Requests are answered in order, one at a time. End of input ends the prober with status 0; a
// request longer than any path ends it with status 2. Nothing but replies goes to standard
// output, and FFmpeg logs nothing.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include "prober/confinement.hpp"
#include "prober/media_probe.hpp"

namespace {

// A request longer than this is no path: the companion is not the one talking.
constexpr std::size_t kLongestRequest = 65'536;
// CPU seconds one file may take; the companion gives it eight seconds of wall time anyway.
constexpr int kCpuPerFile = 10;

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool reply(int fd, std::string_view payload) {
  std::string frame = std::to_string(payload.size());
  frame += ':';
  frame += payload;
  frame += ',';
  return writeAll(fd, frame);
}

}  // namespace

int main() {
  // Replies go out on a private copy of standard output; descriptor 1 itself points at the
  // null device, so that nothing a library prints can be taken for a reply.
  const int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (replies < 0) return 1;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) return 1;
  ::close(null);
  ::signal(SIGPIPE, SIG_IGN);
  av_log_set_level(AV_LOG_QUIET);

  const bool landlocked = quillmere::prober::confine();
  if (!reply(replies, landlocked ? "quillmere-probe 1 landlock" : "quillmere-probe 1")) return 1;

  std::string pending;
  char buffer[16384];
  while (true) {
    std::size_t end;
    while ((end = pending.find('\0')) == std::string::npos) {
      if (pending.size() > kLongestRequest) return 2;
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return pending.empty() ? 0 : 2;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string path = pending.substr(0, end);
    pending.erase(0, end + 1);
    quillmere::prober::armCpuBudget(kCpuPerFile);
    if (!reply(replies, quillmere::prober::probeFile(path.c_str()))) return 1;
  }
}
