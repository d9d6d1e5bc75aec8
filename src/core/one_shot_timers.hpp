// One-shot timers that run a small action on their own thread after a delay. Destroying the
// set cancels the timers still waiting and joins every thread, so no action outlives its
// owner. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <stop_token>
#include <thread>

#include "util/mutex.hpp"

namespace quillmere {

class OneShotTimers {
 public:
  OneShotTimers() = default;
  ~OneShotTimers();
  OneShotTimers(const OneShotTimers&) = delete;
  OneShotTimers& operator=(const OneShotTimers&) = delete;

  void after(std::chrono::milliseconds delay, std::function<void()> action) EXCLUDES(m_);

 private:
  struct Timer {
    std::jthread thread;
    bool done = false;  // under m_: set by the timer's own thread as it ends
  };
  Mutex m_;
  std::list<Timer> timers_ GUARDED_BY(m_);
};

}  // namespace quillmere
