/*
 * Gathers the text pieces into one sendmsg call and repeats it until the kernel has taken them
 * all, polling for room when a non-blocking socket is full.
 */
#include "http/socket_send.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace quillmere::http {

bool waitWritable(int socket) {
  pollfd p{socket, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  return (p.revents & (POLLERR | POLLNVAL)) == 0;
}

bool sendAll(int socket, std::span<const std::string_view> parts, bool more) {
  constexpr std::size_t kMaxParts = 8;
  std::array<iovec, kMaxParts> iov;
  std::size_t count = 0;
  for (auto p : parts) {
    if (p.empty()) continue;
    // Empty parts do not count towards the limit, and nothing has been sent yet when a ninth is
    // refused.
    if (count == kMaxParts) return false;
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  std::size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = count - first;
    // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE that could end
    // the process.
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(socket)) continue;
      return false;
    }
    // A send may stop inside a part: with parts of 5 and 10 bytes and 8 sent, the first is passed
    // and the second resumes at byte 3 with 7 left.
    auto sent = static_cast<std::size_t>(n);
    while (first < count && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return true;
}

}  // namespace quillmere::http
