// One-shot timers that run a small action on their own thread after a delay. Destroying the
// set cancels the timers still waiting and joins every thread, so no action outlives its
// owner. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quillmere {

class OneShotTimers {
 public:
  OneShotTimers() = default;
  ~OneShotTimers();
  OneShotTimers(const OneShotTimers&) = delete;
  OneShotTimers& operator=(const OneShotTimers&) = delete;

  void after(std::chrono::milliseconds delay, std::function<void()> action);

 private:
  struct Timer {
    std::jthread thread;
    bool done = false;
  };
  std::mutex m_;
  std::list<Timer> timers_;
};

}  // namespace quillmere
