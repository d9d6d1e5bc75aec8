// Control over fsync(2) in a test binary: this library's fsync takes the C library's place, so
// a test can play a file system that refuses to flush folders, or hold a write at its flush
// to see what others do meanwhile. Without either set, every call goes to the C library.
// Thread-safe.
#pragma once

#include <chrono>

namespace quillmere::test {

// fsync of a folder fails with `err` from now on; 0 passes folders on again.
void failFolderSyncs(int err);
// fsync of a regular file fails with `err` from now on (a disk that fails or fills up at the
// flush); 0 passes files on again.
void failFileSyncs(int err);
// How many fsync calls on regular files failed through failFileSyncs so far.
int fileSyncFailures();

// failFileSyncs(err) for the life of the object, so that a test ending early leaves the
// flushes of the tests after it alone.
class FailingFileSyncs {
 public:
  explicit FailingFileSyncs(int err) { failFileSyncs(err); }
  ~FailingFileSyncs() { failFileSyncs(0); }
  FailingFileSyncs(const FailingFileSyncs&) = delete;
  FailingFileSyncs& operator=(const FailingFileSyncs&) = delete;
};

// While an object lives, fsync of a regular file waits until release() (or the object's
// end). One at a time.
class FileSyncHold {
 public:
  FileSyncHold();
  ~FileSyncHold();
  FileSyncHold(const FileSyncHold&) = delete;
  FileSyncHold& operator=(const FileSyncHold&) = delete;

  // Waits until some thread is held at its flush; false if none came within `limit`.
  bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void release();
};

}  // namespace quillmere::test
