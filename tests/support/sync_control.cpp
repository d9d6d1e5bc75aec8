/*
 * Replaces fsync for the whole test binary and lets a test decide how it behaves. The setters and
 * FileSyncHold write one process-wide Control, and fsync consults it on whichever thread calls. A
 * folder error is looked at first, then a file error, then a hold; what passes these goes on to
 * the next fsync in the link order. The errors and the failure count are atomics, while the hold
 * is guarded by the mutex and announced through one condition variable.
 */
#include "support/sync_control.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace quillmere::test {
namespace {

// The state every fsync call of the binary consults; one per process by its nature.
struct Control {
  std::atomic<int> folderError{0};
  std::atomic<int> fileError{0};
  std::atomic<int> fileFailures{0};
  std::mutex m;
  std::condition_variable changed;
  bool holding = false;
  int held = 0;
};

Control& control() {
  static Control c;
  return c;
}

}  // namespace

void failFolderSyncs(int err) {
  control().folderError = err;
}

void failFileSyncs(int err) {
  control().fileError = err;
}

int fileSyncFailures() {
  return control().fileFailures.load();
}

FileSyncHold::FileSyncHold() {
  std::lock_guard lock(control().m);
  control().holding = true;
  control().held = 0;
}

FileSyncHold::~FileSyncHold() {
  release();
}

bool FileSyncHold::waitHeld(std::chrono::milliseconds limit) {
  std::unique_lock lock(control().m);
  return control().changed.wait_for(lock, limit, [] { return control().held > 0; });
}

void FileSyncHold::release() {
  std::lock_guard lock(control().m);
  control().holding = false;
  control().changed.notify_all();
}

}  // namespace quillmere::test

// Takes the place of the C library's fsync in the test binary.
extern "C" int fsync(int fd) {
  using quillmere::test::control;
  // RTLD_NEXT looks past this definition, so the call below does not come back into this function.
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st = {};
  const bool known = ::fstat(fd, &st) == 0;
  if (int err = control().folderError.load(); err != 0 && known && S_ISDIR(st.st_mode)) {
    errno = err;
    return -1;
  }
  if (int err = control().fileError.load(); err != 0 && known && S_ISREG(st.st_mode)) {
    ++control().fileFailures;
    errno = err;
    return -1;
  }
  if (known && S_ISREG(st.st_mode)) {
    std::unique_lock lock(control().m);
    if (control().holding) {
      ++control().held;
      control().changed.notify_all();
      // The wait gives up the mutex, so release() can take it and clear the flag.
      control().changed.wait(lock, [] { return !control().holding; });
    }
  }
  return real(fd);
}
