// Child processes started without a shell. The child gets a clean signal state (nothing
// blocked, default actions) whatever the companion's threads have blocked or ignored.
// A ChildProcess that is destroyed while the child runs kills and reaps it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace quillmere {

class ChildProcess {
 public:
  // argv[0] is looked up on PATH.
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv);

  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Waits for the child to end; returns its wait status.
  int wait();
  // Hands the child to a background waiter so it never lingers as a zombie.
  void reapInBackground() &&;

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace quillmere
