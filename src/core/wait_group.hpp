// Counts running tasks; `waitUntil` blocks until the count is zero or the deadline passes.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>

#include "util/mutex.hpp"

namespace quillmere {

class WaitGroup {
 public:
  void add(int n = 1) EXCLUDES(m_) {
    MutexLock lock(m_);
    count_ += n;
  }
  void done() EXCLUDES(m_) {
    MutexLock lock(m_);
    if (--count_ == 0) cv_.notify_all();
  }
  // True when the count reached zero in time.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(m_) {
    MutexLock lock(m_);
    return cv_.wait_until(lock, deadline, [&]() REQUIRES(m_) { return count_ == 0; });
  }

 private:
  Mutex m_;
  std::condition_variable_any cv_;
  int count_ GUARDED_BY(m_) = 0;
};

}  // namespace quillmere
