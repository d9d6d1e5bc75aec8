// quillmere-probe: the companion's long-lived audio prober. The companion starts it for a scan
// and asks it about one file after another over the socket that is its standard input and
// output:
//
//   greeting  the prober first writes one reply whose payload is "quillmere-probe 2", followed
//             by " landlock=<ABI>" when Landlock confines it at that ABI and " seccomp" when
//             its system calls are filtered (policy.hpp);
//   request   an absolute path followed by one NUL byte (a path holds any other byte), sent
//             with the file itself, open for reading, as an SCM_RIGHTS descriptor: the prober
//             can open no music file of its own;
//   reply     a netstring, "<length in decimal>:<payload>,", with the payload of probeFile
//             (media_probe.hpp); an empty payload means nothing could be read.
//
// Requests are answered in order, one at a time. End of input ends the prober with status 0; a
// request longer than any path ends it with status 2. Nothing but replies goes to standard
// output, and FFmpeg logs nothing. Whatever descriptors it was started with beyond its channel
// and standard error are closed first.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include "prober/confinement.hpp"
#include "prober/media_probe.hpp"
#include "prober/policy.hpp"

namespace {

// A request longer than this is no path: the companion is not the one talking.
constexpr std::size_t kLongestRequest = 65'536;

// The descriptor that came with the request being read, if any.
class HandedFile {
 public:
  ~HandedFile() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Reads what the channel has, keeping the descriptor that arrives with it (one per request;
// any other is closed). Returns what read(2) would.
ssize_t receive(char* buffer, std::size_t size, HandedFile& file) {
  iovec data{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(STDIN_FILENO, &message, MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      file.reset(fd);
    }
  }
  return n;
}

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
  // Only the channel (0 and 1) and standard error (the null device) stay open, whatever the
  // process that started the prober left open.
  ::close_range(3, ~0U, 0);
  // Replies go out on a private copy of standard output; descriptor 1 itself points at the
  // null device, so that nothing a library prints can be taken for a reply.
  const int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (replies < 0) return 1;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) return 1;
  ::close(null);
  ::signal(SIGPIPE, SIG_IGN);
  av_log_set_level(AV_LOG_QUIET);

  const auto confined = quillmere::prober::confine();
  std::string greeting = "quillmere-probe 2";
  if (confined.landlockAbi > 0) greeting += " landlock=" + std::to_string(confined.landlockAbi);
  if (confined.seccomp) greeting += " seccomp";
  if (!reply(replies, greeting)) return 1;

  quillmere::prober::CpuBudget budget(quillmere::prober::policy::cpuSecondsPerFile);
  std::string pending;
  HandedFile file;
  char buffer[16384];
  while (true) {
    std::size_t end;
    while ((end = pending.find('\0')) == std::string::npos) {
      if (pending.size() > kLongestRequest) return 2;
      ssize_t n = receive(buffer, sizeof buffer, file);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return pending.empty() ? 0 : 2;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string path = pending.substr(0, end);
    pending.erase(0, end + 1);
    budget.arm();
    const std::string payload =
        file.get() < 0 ? std::string() : quillmere::prober::probeFile(file.get(), path.c_str());
    file.reset();
    if (!reply(replies, payload)) return 1;
  }
}
