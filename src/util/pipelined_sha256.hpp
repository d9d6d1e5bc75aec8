// SHA-256 of data that passes through a few fixed buffers, computed on a thread of its own
// while the caller fills and writes the next buffer: hashing a large upload then costs no
// time of the thread that receives it. The caller takes `buffer()`, fills it, hands it over
// with `submit`, and may go on reading it (to write it out) until it asks for the next one.
// When no thread can be started, `submit` hashes on the caller's thread instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <span>
#include <thread>
#include <vector>

#include "util/crypto.hpp"
#include "util/mutex.hpp"

namespace quillmere::crypto {

class PipelinedSha256 {
 public:
  PipelinedSha256(std::size_t bufferSize, std::size_t buffers);
  ~PipelinedSha256();  // stops without hashing what is still queued
  PipelinedSha256(const PipelinedSha256&) = delete;
  PipelinedSha256& operator=(const PipelinedSha256&) = delete;

  // The buffer to fill next; waits while the hashing thread still reads it.
  std::span<char> buffer() EXCLUDES(m_);
  // Queues the first `n` bytes of the buffer last returned by `buffer()`.
  void submit(std::size_t n) EXCLUDES(m_);
  // The digest of everything submitted, once it is all hashed. Call once.
  Digest finish() EXCLUDES(m_);

 private:
  void run() EXCLUDES(m_);

  // A buffer belongs to the caller until it is submitted and to the hashing thread until it
  // is hashed; the counts under m_ say which, so the bytes themselves need no lock.
  std::size_t bufferSize_;
  std::vector<char> memory_;  // the buffers, one after another
  Sha256 hash_;               // the hashing thread's until it ends (or the caller's, without one)

  Mutex m_;
  std::condition_variable_any changed_;
  std::vector<std::size_t> used_ GUARDED_BY(m_);  // bytes queued in each buffer
  std::size_t submitted_ GUARDED_BY(m_) = 0;      // buffers handed over so far
  std::size_t hashed_ GUARDED_BY(m_) = 0;         // and hashed so far
  bool closing_ GUARDED_BY(m_) = false;
  bool abandon_ GUARDED_BY(m_) = false;
  std::thread thread_;  // started once everything above exists
};

}  // namespace quillmere::crypto
