// The receiving side of one connection: the bytes read from the socket and not yet used, and
// the reads that fetch more. Reads block; one with a deadline gives up when it passes. A
// socket shut down from another thread reads as closed, which is how an idle connection is
// ended from outside.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillmere::http {

class Inbox {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Got { data, closed, timedOut, failed };

  // `maxHeld` bounds what may be held at once (a request header and what follows it).
  Inbox(int socket, std::size_t maxHeld);

  std::string_view held() const { return {buffer_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n);

  // Reads more behind what is held, waiting until `deadline` when there is one. `closed`
  // also when the held bytes already reach `maxHeld`.
  Got receive(std::optional<Clock::time_point> deadline);
  // Reads straight into `into`, past the held bytes (which the caller must have used up),
  // waiting until `deadline` at most; `got` receives the count when data came.
  Got receiveInto(std::span<char> into, Clock::time_point deadline, std::size_t& got);

 private:
  int socket_;
  std::size_t maxHeld_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace quillmere::http
