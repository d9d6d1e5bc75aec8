// Tells ThreadSanitizer that work one thread queues to a GLib main loop is published to the
// thread that runs the loop. GLib's queues synchronise through futexes the sanitizer cannot
// see, so without this every hand-off reads as a race. Does nothing in other builds.
//
// Thread rules: call handOff(p) on the queuing thread before the work is attached, and
// takeOver(p) first thing on the loop's thread, with the same pointer.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QUILLMERE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLMERE_TSAN 1
#endif
#endif

#if defined(QUILLMERE_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace quillmere {

inline void handOff([[maybe_unused]] void* work) {
#if defined(QUILLMERE_TSAN)
  __tsan_release(work);
#endif
}

inline void takeOver([[maybe_unused]] void* work) {
#if defined(QUILLMERE_TSAN)
  __tsan_acquire(work);
#endif
}

}  // namespace quillmere
