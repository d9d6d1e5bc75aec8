#include "library/prober_process.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "library/prober_frame.hpp"
#include "util/deadline.hpp"

namespace quillmere {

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
                                       int wake) {
  ++asked_;
  std::string request = path;
  request += '\0';
  // One request is outstanding at a time, so the socket's buffer always has room for it.
  std::string_view rest = request;
  while (!rest.empty()) {
    ssize_t n = ::send(child_.output(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("send to the prober", "", errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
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
    if (n == 0) return fail("the prober ended");
    received_.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace quillmere
