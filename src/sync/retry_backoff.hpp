// When a service exchange that failed is tried again: the first retry `first` after the
// failure, each further failure doubling the wait up to `most`, a success back to the start.
// Each wait is shortened by up to a fifth at random, so that companions that lost the service
// at the same moment do not all come back to it in step. The clock is the caller's: it passes
// the time, so tests need not wait. Not thread-safe: one owner.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

namespace quillmere {

class RetryBackoff {
 public:
  using clock = std::chrono::steady_clock;
  // A fraction in [0, 1) for each wait; by default from a generator of the object's own.
  using Jitter = std::function<double()>;

  RetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds most, Jitter jitter = {})
      : first_(first), most_(std::max(first, most)), jitter_(std::move(jitter)) {
    if (!jitter_) {
      jitter_ = [engine = std::minstd_rand(std::random_device{}())]() mutable {
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
      };
    }
  }

  // Whether the step may run at `now`: always, unless its last try failed and the wait since
  // has not passed.
  bool due(clock::time_point now) const { return failures_ == 0 || now >= retryAt_; }

  void succeeded() { failures_ = 0; }

  // Starts the next wait, from `now`; returns it.
  std::chrono::milliseconds failed(clock::time_point now) {
    auto base = first_;
    for (int i = 0; i < failures_ && base < most_; ++i) base *= 2;
    base = std::min(base, most_);
    ++failures_;
    const auto cut = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        static_cast<double>(base.count()) * 0.2 * std::clamp(jitter_(), 0.0, 1.0)));
    const auto wait = base - cut;
    retryAt_ = now + wait;
    return wait;
  }

  int failures() const { return failures_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds most_;
  Jitter jitter_;
  int failures_ = 0;
  clock::time_point retryAt_{};
};

}  // namespace quillmere
