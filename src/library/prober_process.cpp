#include "library/prober_process.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "library/local_metadata.hpp"
#include "library/prober_frame.hpp"
#include "util/deadline.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {
namespace {

// Sends `bytes` with the descriptor `fd` attached to the first of them.
Result<void> sendWithFile(int socket, std::string_view bytes, int fd) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  while (!bytes.empty()) {
    iovec data{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (fd >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("send to the prober", "", errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    fd = -1;  // it went with the first bytes
  }
  return {};
}

// What ended the prober, from its wait status.
std::string howItEnded(std::optional<int> status) {
  if (status && WIFSIGNALED(*status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(*status));
    return name ? fmt::format("the prober died of SIG{}", name)
                : fmt::format("the prober died of signal {}", WTERMSIG(*status));
  }
  if (status && WIFEXITED(*status)) {
    return fmt::format("the prober exited with status {}", WEXITSTATUS(*status));
  }
  return "the prober ended";
}

}  // namespace

Result<ProberProcess> ProberProcess::start(const std::string& program, clock::time_point deadline,
                                           int wake) {
  auto child = ChildProcess::spawnConnected({program});
  if (!child) return std::unexpected(child.error());
  ProberProcess prober(std::move(*child));
  auto greeting = prober.readReply(deadline, wake);
  if (!greeting) return std::unexpected(greeting.error());
  if (!greeting->starts_with("quillmere-probe ")) return fail("it does not greet as a prober");
  prober.greeting_ = std::move(*greeting);
  return prober;
}

bool ProberProcess::ready() const {
  pollfd p{child_.output(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

Result<std::string> ProberProcess::ask(const std::string& path, clock::time_point deadline,
                                       int wake, int file) {
  // The prober opens no file of its own: a file it cannot be handed has nothing to read.
  UniqueFd opened;
  if (file < 0) {
    opened = openMusicFile(path);
    if (!opened) return std::string();
    file = opened.get();
  }
  ++asked_;
  std::string request = path;
  request += '\0';
  // One request is outstanding at a time, so the socket's buffer always has room for it.
  if (auto sent = sendWithFile(child_.output(), request, file); !sent) {
    return std::unexpected(sent.error());
  }
  opened.reset();
  return readReply(deadline, wake);
}

Result<std::string> ProberProcess::readReply(clock::time_point deadline, int wake) {
  std::array<char, 16384> buffer;
  while (true) {
    auto frame = readProberFrame(received_, proberReplyLimit);
    if (frame.state == proberFrame::kind::invalid) return fail("the prober's reply is garbled");
    if (frame.state == proberFrame::kind::complete) {
      // Bytes past the reply are nothing the prober was asked for: it is not to be trusted.
      if (frame.size != received_.size()) return fail("the prober says more than its reply");
      std::string payload(frame.payload);
      received_.clear();
      return payload;
    }
    const int timeout = millisecondsUntil(deadline, 60'000);
    if (timeout == 0) return fail("the prober did not answer in time");
    pollfd p[2] = {{child_.output(), POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(p, 2, timeout);
    if (ready < 0 && errno != EINTR) return systemError("poll", "", errno);
    if (p[1].revents != 0) return fail("stopped");
    if (ready <= 0) continue;
    ssize_t n = ::recv(child_.output(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return systemError("read from the prober", "", errno);
    }
    if (n == 0) {
      // Its end closed the socket: its status follows at once (a prober that closed the
      // socket and lives on is waited for no longer than the file's deadline).
      return fail(howItEnded(child_.waitUntil(deadline, wake)));
    }
    received_.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace quillmere
