/*
 * Gives each timer a list entry and a thread that sleeps until its delay passes or a stop is
 * requested.
 */
#include "core/one_shot_timers.hpp"

namespace quillmere {

OneShotTimers::~OneShotTimers() {
  std::list<Timer> all;
  {
    MutexLock lock(m_);
    // The threads are joined after the lock is released: an ending timer takes `m_` to set `done`,
    // so joining under it would deadlock.
    all.swap(timers_);
  }
  // jthread's destructor requests stop and joins.
}

void OneShotTimers::after(std::chrono::milliseconds delay, std::function<void()> action) {
  MutexLock lock(m_);
  timers_.remove_if([](const Timer& t) { return t.done; });  // done timers' threads have ended
  // The thread keeps a reference to this entry, which stays valid because list elements do not
  // move, even through the destructor's swap.
  auto& timer = timers_.emplace_back();
  timer.thread =
      std::jthread([this, &timer, delay, action = std::move(action)](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock wait(m);
        // The predicate is always false, so only the delay or a stop ends the wait, never a
        // spurious wake-up.
        if (!cv.wait_for(wait, stop, delay, [] { return false; }) && !stop.stop_requested())
          action();
        MutexLock lock(m_);
        timer.done = true;
      });
}

}  // namespace quillmere
