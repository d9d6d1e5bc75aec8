#include "library/scan_readers.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace quillmere {
namespace {

// Files handed over per reader beyond the one it reads: enough to keep every reader busy
// while one waits on a slow file, few enough that the reads waiting for their turn stay small.
// Each file handed over is open, so the window is capped well below the descriptor limit.
constexpr std::size_t kAheadPerReader = 8;
constexpr std::size_t kWindowMost = 64;

// What the tag readers and FFmpeg read of a file: its head (tags, stream headers, an embedded
// picture) and its tail (trailing tags, the last Ogg page).
constexpr off_t kHeadAhead = 256 * 1024;
constexpr off_t kTailAhead = 64 * 1024;

// Opens the file for the reader that will read it, and asks the kernel to start reading what
// will be read: on a cold disk the reads of the whole window then wait on the device at once,
// not one after the other.
UniqueFd openAhead(const std::string& path) {
  std::int64_t size = 0;
  UniqueFd file = openMusicFile(path, &size);
  if (file) {
    ::posix_fadvise(file.get(), 0, std::min<off_t>(size, kHeadAhead), POSIX_FADV_WILLNEED);
    if (size > kHeadAhead) {
      const off_t tail = std::max<off_t>(kHeadAhead, size - kTailAhead);
      ::posix_fadvise(file.get(), tail, size - tail, POSIX_FADV_WILLNEED);
    }
  }
  return file;
}

}  // namespace

std::size_t scanReaderCount() {
  if (const char* value = std::getenv("QUILLMERE_SCAN_WORKERS"); value && *value) {
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (*end == '\0' && n >= 1 && n <= 64) return static_cast<std::size_t>(n);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : std::min<std::size_t>(cores, 16);
}

ScanReaders::ScanReaders(std::size_t readers, scanProbeOptions probing)
    : probing_(std::move(probing)) {
  // Chosen once for all the readers, and said once in the log.
  if (!probing_.choice) probing_.choice = chooseProbe();
  probing_.choiceLogged = std::make_shared<std::atomic<bool>>(false);
  if (readers > 1) {
    {
      MutexLock lock(m_);
      slots_.resize(std::min(readers * kAheadPerReader, kWindowMost));
    }
    for (std::size_t i = 0; i < readers; ++i) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;  // as many readers as the system gives
      }
    }
  }
  if (threads_.empty()) {
    MutexLock lock(m_);
    slots_.resize(1);
    own_.emplace(probing_);
  }
}

ScanReaders::~ScanReaders() {
  {
    MutexLock lock(m_);
    closing_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

bool ScanReaders::full() {
  MutexLock lock(m_);
  return added_ - taken_ == slots_.size();
}

void ScanReaders::add(std::string path, std::string relative) {
  // Opened here, ahead of its reader, unless the calling thread is to read it at once itself.
  UniqueFd file = own_ ? UniqueFd() : openAhead(path);
  {
    MutexLock lock(m_);
    slot& s = slots_[added_ % slots_.size()];
    s.path = std::move(path);
    s.relative = std::move(relative);
    s.file = std::move(file);
    ++added_;
  }
  work_.notify_one();
}

fileRead ScanReaders::take() {
  if (own_) {
    std::string path, relative;
    {
      MutexLock lock(m_);
      slot& s = slots_[taken_ % slots_.size()];
      path = std::move(s.path);
      relative = std::move(s.relative);
      ++started_;
      ++taken_;
    }
    return readFile(path, relative, openMusicFile(path), *own_);
  }
  MutexLock lock(m_);
  slot& s = slots_[taken_ % slots_.size()];
  // The stop ends the readers, so a file not read by then never will be.
  finished_.wait(lock, probing_.stop, [&]() REQUIRES(m_) { return s.done; });
  fileRead read;
  if (s.done) {
    read = std::move(s.read);
  } else {
    read.cutShort = true;
  }
  s = slot{};
  ++taken_;
  return read;
}

std::vector<std::pair<std::size_t, fileRead>> ScanReaders::finished() {
  MutexLock lock(m_);
  std::vector<std::pair<std::size_t, fileRead>> out;
  for (std::size_t n = taken_; n < added_; ++n) {
    slot& s = slots_[n % slots_.size()];
    if (s.done && !s.read.cutShort) out.emplace_back(n - taken_, std::move(s.read));
  }
  return out;
}

fileRead ScanReaders::readFile(const std::string& path, std::string_view relative,
                               const UniqueFd& file, ScanProbe& probe) {
  fileRead read;
  // Open once, for the tags and the prober alike.
  read.tags = readLocalMetadata(file, relative);
  if (!read.tags.Unreadable) read.audio = probe.probeAudio(path, file.get());
  // A probe cut short by the stop signal read nothing: the file stays unread.
  read.cutShort = probing_.stop.stop_requested();
  return read;
}

bool ScanReaders::indexShouldWake() {
  // The index waits for the oldest file not taken. Woken for each file, it would sleep again at
  // the next; woken once half the window is read in order, it takes them all and hands over as
  // many. It is woken at once when no file is left to start, so that no reader waits on it.
  std::size_t ready = 0;
  while (taken_ + ready < added_ && slots_[(taken_ + ready) % slots_.size()].done) ++ready;
  return ready > 0 && (ready >= slots_.size() / 2 || started_ == added_);
}

void ScanReaders::run() {
  // Started at the first file that needs it; ends, killing its prober, with this reader.
  ScanProbe probe(probing_);
  MutexLock lock(m_);
  while (true) {
    work_.wait(lock, probing_.stop, [&]() REQUIRES(m_) { return closing_ || started_ < added_; });
    if (closing_ || probing_.stop.stop_requested()) return;
    const std::size_t n = started_++;
    slot& s = slots_[n % slots_.size()];
    const std::string path = std::move(s.path);
    const std::string relative = std::move(s.relative);
    const UniqueFd file = std::move(s.file);
    lock.unlock();
    fileRead read = readFile(path, relative, file, probe);
    lock.lock();
    // The slot stays this file's until it is taken: the window never laps a file not taken.
    s.read = std::move(read);
    s.done = true;
    if (indexShouldWake()) finished_.notify_one();
  }
}

}  // namespace quillmere
