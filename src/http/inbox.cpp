/*
 * Held bytes lie in buffer_ from begin_ up to end_: receive appends behind them and consume drops
 * them from the front. receiveInto bypasses the buffer. Both reads poll only after recv would have
 * blocked, then go back to recv, which alone decides between data, closing and failure.
 */
#include "http/inbox.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/deadline.hpp"

namespace quillmere::http {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

Inbox::Inbox(int socket, std::size_t maxHeld) : socket_(socket), maxHeld_(maxHeld) {}

void Inbox::consume(std::size_t n) {
  begin_ += std::min(n, end_ - begin_);
  // Starting over at zero once all is used spares receive a move.
  if (begin_ == end_) begin_ = end_ = 0;
}

Inbox::Got Inbox::receive(std::optional<Clock::time_point> deadline) {
  std::size_t heldBytes = end_ - begin_;
  if (heldBytes >= maxHeld_) return Got::closed;
  // Held bytes move to the front only when the space behind them is short. This, like the resize
  // below, invalidates views obtained from held().
  if (begin_ > 0 && buffer_.size() - end_ < kReadSize) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, heldBytes);
    begin_ = 0;
    end_ = heldBytes;
  }
  // With maxHeld_ at 100 KiB and 70 KiB held, room is 30 KiB, so the cap is never passed.
  std::size_t room = std::min(kReadSize, maxHeld_ - heldBytes);
  if (buffer_.size() - end_ < room) buffer_.resize(end_ + room);
  for (;;) {
    // With a deadline, try first without waiting: the bytes are usually there already.
    ssize_t n = ::recv(socket_, buffer_.data() + end_, room, deadline ? MSG_DONTWAIT : 0);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return Got::data;
    }
    if (n == 0) return Got::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Got::failed;
    // A negative time-out makes poll wait without limit, for a non-blocking socket read without a
    // deadline.
    int left = -1;
    if (deadline) {
      left = millisecondsUntil(*deadline, 1 << 30);
      if (left == 0) return Got::timedOut;
    }
    pollfd p{socket_, POLLIN, 0};
    int ready = ::poll(&p, 1, left);
    if (ready == 0) return Got::timedOut;
    if (ready < 0 && errno != EINTR) return Got::failed;
  }
}

Inbox::Got Inbox::receiveInto(std::span<char> into, Clock::time_point deadline, std::size_t& got) {
  for (;;) {
    // into must not be empty: a zero-length recv can return 0, which would be taken for closed.
    ssize_t n = ::recv(socket_, into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return Got::data;
    }
    if (n == 0) return Got::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Got::failed;
    int left = millisecondsUntil(deadline, 1 << 30);
    if (left == 0) return Got::timedOut;
    pollfd p{socket_, POLLIN, 0};
    int ready = ::poll(&p, 1, left);
    if (ready == 0) return Got::timedOut;
    if (ready < 0 && errno != EINTR) return Got::failed;
  }
}

}  // namespace quillmere::http
