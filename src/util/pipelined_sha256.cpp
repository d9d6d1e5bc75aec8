/*
 * Passes buffers round a ring between the filling thread and one hashing thread. Two counts that
 * only grow, submitted_ and hashed_, give both the slot, by remainder, and the number queued, by
 * difference. One condition variable serves both sides: the caller waits for a free slot, the
 * thread for work or an end.
 */
#include "util/pipelined_sha256.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

namespace quillmere::crypto {

PipelinedSha256::PipelinedSha256(std::size_t bufferSize, std::size_t buffers)
    : bufferSize_(bufferSize), memory_(bufferSize * buffers), used_(buffers) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: `submit` hashes each buffer itself.
  }
}

PipelinedSha256::~PipelinedSha256() {
  {
    MutexLock lock(m_);
    closing_ = abandon_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::span<char> PipelinedSha256::buffer() {
  MutexLock lock(m_);
  // With two buffers, 3 submitted and 1 hashed, both are queued and this waits; at 2 hashed, slot
  // 3 % 2 = 1 is free.
  changed_.wait(lock, [&]() REQUIRES(m_) { return submitted_ - hashed_ < used_.size(); });
  return std::span(memory_).subspan((submitted_ % used_.size()) * bufferSize_, bufferSize_);
}

void PipelinedSha256::submit(std::size_t n) {
  n = std::min(n, bufferSize_);
  if (!thread_.joinable()) {
    MutexLock lock(m_);  // no other thread: taken only for the check's sake, never waited on
    hash_.update(std::string_view(memory_.data() + (submitted_ % used_.size()) * bufferSize_, n));
    ++submitted_;
    ++hashed_;
    return;
  }
  {
    MutexLock lock(m_);
    used_[submitted_ % used_.size()] = n;
    ++submitted_;
  }
  changed_.notify_all();
}

Digest PipelinedSha256::finish() {
  {
    MutexLock lock(m_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  return hash_.finish();
}

void PipelinedSha256::run() {
  MutexLock lock(m_);
  for (;;) {
    changed_.wait(lock,
                  [&]() REQUIRES(m_) { return abandon_ || hashed_ < submitted_ || closing_; });
    // closing_ alone lets the queue drain first; abandon_ leaves at once.
    if (abandon_ || hashed_ == submitted_) return;
    const std::size_t slot = hashed_ % used_.size();
    const std::size_t n = used_[slot];
    lock.unlock();
    hash_.update(std::string_view(memory_.data() + slot * bufferSize_, n));
    lock.lock();
    // Raised only after the unlocked hashing, so the slot cannot be refilled while it is read.
    ++hashed_;
    changed_.notify_all();
  }
}

}  // namespace quillmere::crypto
