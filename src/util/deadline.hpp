// The time left until a steady-clock deadline, as the millisecond timeout that poll(2) and
// GLib's timeout sources take. Pure arithmetic on the clock; safe from any thread.
#pragma once

#include <chrono>
#include <limits>

namespace quillmere {

// Milliseconds left until `deadline`, rounded up so that a wait for it never ends just before
// it and spins; 0 once it has passed, and never more than `cap`.
inline int millisecondsUntil(std::chrono::steady_clock::time_point deadline,
                             int cap = std::numeric_limits<int>::max()) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() < cap ? static_cast<int>(left.count()) : cap;
}

}  // namespace quillmere
