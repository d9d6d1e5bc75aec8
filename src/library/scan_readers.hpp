// The readers of a scan's index: tags (readLocalMetadata) and audio properties (a ScanProbe of
// each reader's own, so one prober per reader) of several new or changed files at once, each
// reader on a thread of its own. The index hands over the files it must read, in its own order
// (`add`), and takes their reads back in that same order (`take`): a read that finishes before
// an earlier one waits for the index to reach it, so everything built from the reads stays in
// file order. At most `window` files are handed over and not yet taken, which bounds what waits.
// A file is opened when it is handed over, with a hint to the kernel to read its head and tail:
// on a cold disk the whole window's reads are then under way at once.
//
// With one reader no thread is started: `take` reads the file itself, on the calling thread, so
// a scan on a machine of one core runs as it did before there were readers.
//
// The stop signal (the probe options' `stop`) ends every reader's prober at once: a probe under
// way is cut short and an idle reader ends with its prober; `take` then returns at once. A read
// the stop cut short says nothing of its file (`cutShort`).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/audio_probe.hpp"
#include "library/local_metadata.hpp"
#include "library/scan_probe.hpp"
#include "util/mutex.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {

// What reading one file gave.
struct fileRead {
  localMetadata tags;  // the file-name values alone when the file could not be opened
  audioProperties audio;
  bool cutShort = false;  // the stop signal came during the read: it tells nothing of the file
};

// The readers a scan uses: QUILLMERE_SCAN_WORKERS when it holds a whole number from 1 to 64,
// else one per core, at most 16 (each reader keeps a prober of its own running).
std::size_t scanReaderCount();

class ScanReaders {
 public:
  ScanReaders(std::size_t readers, scanProbeOptions probing);
  ~ScanReaders();  // waits for reads under way; ends every reader and its prober
  ScanReaders(const ScanReaders&) = delete;
  ScanReaders& operator=(const ScanReaders&) = delete;

  // Whether `window` files are handed over and not yet taken: add no more until one is taken.
  bool full() EXCLUDES(m_);
  // Hands over the file at the absolute `path`, whose path below its music folder is `relative`.
  void add(std::string path, std::string relative) EXCLUDES(m_);
  // The read of the oldest file handed over and not yet taken; waits for it.
  fileRead take() EXCLUDES(m_);
  // The reads finished and not cut short of the files handed over and not yet taken, each with
  // its place among them (0: the one the next `take` would return). For the stop: they are
  // never taken.
  std::vector<std::pair<std::size_t, fileRead>> finished() EXCLUDES(m_);

 private:
  struct slot {
    std::string path, relative;
    UniqueFd file;  // open ahead of its reader; none: the file could not be opened
    bool done = false;
    fileRead read;
  };

  fileRead readFile(const std::string& path, std::string_view relative, const UniqueFd& file,
                    ScanProbe& probe);
  void run() EXCLUDES(m_);
  bool indexShouldWake() REQUIRES(m_);

  scanProbeOptions probing_;
  std::optional<ScanProbe> own_;  // the calling thread's probe, without reader threads

  Mutex m_;
  // Apart, so that a finished read wakes only the index waiting for that very file, and a file
  // handed over wakes one idle reader: each wake costs a context switch.
  std::condition_variable_any work_;        // a file to read, or the readers' end
  std::condition_variable_any finished_;    // the oldest file not yet taken is read
  std::vector<slot> slots_ GUARDED_BY(m_);  // the window: file number n is at n % size
  std::size_t added_ GUARDED_BY(m_) = 0;    // files handed over so far
  std::size_t started_ GUARDED_BY(m_) = 0;  // and given to a reader
  std::size_t taken_ GUARDED_BY(m_) = 0;    // and taken back
  bool closing_ GUARDED_BY(m_) = false;
  std::vector<std::thread> threads_;  // started once everything above exists
};

}  // namespace quillmere
