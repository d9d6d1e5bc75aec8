// A queue that holds at most one item. `offer` never waits. When the slot is full, the new
// item replaces the waiting one only when `Replaces(waiting, offered)` says so; by default
// it never does, so the first sender's item is the one that waits. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <utility>

#include "util/mutex.hpp"

namespace quillmere {

struct KeepWaiting {
  template <class T>
  constexpr bool operator()(const T&, const T&) const {
    return false;
  }
};

template <class T, class Replaces = KeepWaiting>
class SingleSlot {
 public:
  // Returns whether the item was kept (placed in the empty slot, or put in the place of a
  // weaker one).
  bool offer(T item) EXCLUDES(m_) {
    {
      MutexLock lock(m_);
      if (item_ && !Replaces{}(*item_, item)) return false;
      item_.emplace(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> tryTake() EXCLUDES(m_) {
    MutexLock lock(m_);
    return std::exchange(item_, std::nullopt);
  }

  // Waits for an item until `deadline` or until `stop` is requested; nullopt when none came.
  template <class Clock, class Duration>
  std::optional<T> takeUntil(std::stop_token stop,
                             std::chrono::time_point<Clock, Duration> deadline) EXCLUDES(m_) {
    MutexLock lock(m_);
    cv_.wait_until(lock, stop, deadline, [&]() REQUIRES(m_) { return item_.has_value(); });
    return std::exchange(item_, std::nullopt);
  }

 private:
  Mutex m_;
  std::condition_variable_any cv_;
  std::optional<T> item_ GUARDED_BY(m_);
};

}  // namespace quillmere
