// Child processes started without a shell. The child gets a clean signal state (nothing
// blocked, default actions) whatever the companion's threads have blocked or ignored.
// A ChildProcess that is destroyed while the child runs kills it and reaps it, without waiting
// for it when it does not end at once. A child starts with no descriptor of the companion's but
// its standard input, output and error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {

class ChildProcess {
 public:
  // argv[0] is looked up on PATH.
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv);
  // As spawn, with standard input and error on /dev/null and standard output on a pipe whose
  // reading end is `output()`.
  static Result<ChildProcess> spawnCapturingOutput(const std::vector<std::string>& argv);
  // As spawn, with standard input and output both on one end of a stream socket pair whose
  // other end is `output()`, for a conversation with the child, and standard error on
  // /dev/null. Writing to the socket with send(MSG_NOSIGNAL) after the child has gone fails
  // instead of raising SIGPIPE.
  static Result<ChildProcess> spawnConnected(const std::vector<std::string>& argv);
  // As spawn, with standard input, output and error on /dev/null: nothing the program, or
  // whatever it starts, prints reaches the companion's own streams (its log).
  static Result<ChildProcess> spawnSilenced(const std::vector<std::string>& argv);

  ChildProcess(ChildProcess&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), output_(std::move(o.output_)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Reading end of the child's standard output (the socket of spawnConnected), or -1 when it
  // was not captured.
  int output() const { return output_.get(); }
  // Waits for the child to end; returns its wait status.
  int wait();
  // Waits for the child to end until `deadline`, or until the descriptor `wake` (when not -1)
  // polls readable; returns its wait status, or nothing when it still runs then (it is left
  // running, to be killed by the destructor).
  std::optional<int> waitUntil(std::chrono::steady_clock::time_point deadline, int wake = -1);
  // Hands the child to a background waiter so it never lingers as a zombie.
  void reapInBackground() &&;

 private:
  ChildProcess(pid_t pid, UniqueFd output) : pid_(pid), output_(std::move(output)) {}
  pid_t pid_ = -1;
  UniqueFd output_;
};

}  // namespace quillmere
