// Counts running tasks; `waitUntil` blocks until the count is zero or the deadline passes.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillmere {

class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard lock(m_);
    count_ += n;
  }
  void done() {
    std::lock_guard lock(m_);
    if (--count_ == 0) cv_.notify_all();
  }
  // True when the count reached zero in time.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_);
    return cv_.wait_until(lock, deadline, [&] { return count_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace quillmere
