// SHA-256 of data that passes through a few fixed buffers, computed on a thread of its own
// while the caller fills and writes the next buffer: hashing a large upload then costs no
// time of the thread that receives it. The caller takes `buffer()`, fills it, hands it over
// with `submit`, and may go on reading it (to write it out) until it asks for the next one.
// When no thread can be started, `submit` hashes on the caller's thread instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "util/crypto.hpp"

namespace quillmere::crypto {

class PipelinedSha256 {
 public:
  PipelinedSha256(std::size_t bufferSize, std::size_t buffers);
  ~PipelinedSha256();  // stops without hashing what is still queued
  PipelinedSha256(const PipelinedSha256&) = delete;
  PipelinedSha256& operator=(const PipelinedSha256&) = delete;

  // The buffer to fill next; waits while the hashing thread still reads it.
  std::span<char> buffer();
  // Queues the first `n` bytes of the buffer last returned by `buffer()`.
  void submit(std::size_t n);
  // The digest of everything submitted, once it is all hashed. Call once.
  Digest finish();

 private:
  void run();

  std::size_t bufferSize_;
  std::vector<char> memory_;       // the buffers, one after another
  std::vector<std::size_t> used_;  // bytes queued in each
  Sha256 hash_;

  std::mutex m_;
  std::condition_variable changed_;
  std::size_t submitted_ = 0, hashed_ = 0;  // buffers handed over and hashed so far
  bool closing_ = false, abandon_ = false;
  std::thread thread_;  // started once everything above exists
};

}  // namespace quillmere::crypto
