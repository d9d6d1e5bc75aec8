// Reading at an offset with pread, so that a descriptor shared with others keeps its own offset.
// Header-only: the prober uses it too.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

namespace quillmere {

// Reads up to `out.size()` bytes at `offset`, retrying short reads; returns how many were read
// (fewer at the end of the file or on an error).
inline std::size_t readAt(int fd, std::span<std::uint8_t> out, std::int64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace quillmere
