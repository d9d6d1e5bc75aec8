// A mutex the thread-safety check knows about, and a guard that holds it for a scope.
//
// libstdc++'s std::mutex and std::lock_guard carry no thread-safety attributes, so a field
// marked GUARDED_BY(a std::mutex) could never be proven held. `Mutex` is a std::mutex with
// the attributes; it meets the standard Lockable rules, so std::unique_lock and
// std::condition_variable_any work with it too (unchecked). `MutexLock` is the checked guard:
//
//   MutexLock lock(s.mu);                         // takes it, releases at the end of scope
//   MutexLock picking(s.pickerMu, std::defer_lock);
//   if (!picking.try_lock()) return busy();       // held from here to the end of scope
//
// A MutexLock is itself lockable, so a std::condition_variable_any waits on it and the check
// still sees the mutex held around the wait. A wait's predicate runs with the mutex held but
// is a function of its own to the check: mark it REQUIRES(the mutex).
//
//   cv.wait(lock, [&]() REQUIRES(m_) { return ready_; });
//
// Thread rules: those of std::mutex. A MutexLock belongs to the thread that made it.
#pragma once

#include <mutex>

#include "util/thread_annotations.hpp"

namespace quillmere {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m), held_(true) { m_.lock(); }
  // Holds nothing yet; try_lock may take it.
  MutexLock(Mutex& m, std::defer_lock_t) EXCLUDES(m) : m_(m) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() {
    if (held_) m_.unlock();
  }

  // Takes the mutex if it is free; true when it is now held.
  bool try_lock() TRY_ACQUIRE(true) { return held_ = m_.try_lock(); }

  // Drops and takes the mutex again within the scope (a condition variable's wait does both).
  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  Mutex& m_;
  bool held_ = false;
};

}  // namespace quillmere
