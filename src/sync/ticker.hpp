// A periodic ticker that keeps at most one missed tick: a tick that falls due while its owner
// is busy waits, the ones after it are dropped, so a long pass is followed by one tick, not
// a burst. Not thread-safe: one owner.
#pragma once

#include <chrono>

namespace quillmere {

class Ticker {
 public:
  using clock = std::chrono::steady_clock;

  Ticker(std::chrono::milliseconds period, clock::time_point start)
      : period_(period), due_(start + period) {}

  clock::time_point due() const { return due_; }
  // Takes the waiting tick, if one is due at `now`; the next falls due on the first multiple
  // of the period after `now`.
  bool take(clock::time_point now) {
    if (now < due_) return false;
    const auto missed = (now - due_) / period_;
    due_ += period_ * (missed + 1);
    return true;
  }

 private:
  std::chrono::milliseconds period_;
  clock::time_point due_;
};

}  // namespace quillmere
