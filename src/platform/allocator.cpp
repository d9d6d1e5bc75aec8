#include "platform/allocator.hpp"

#include <malloc.h>

namespace quillmere {

void keepScanMemoryForReuse() {
  constexpr int kLargeBlockBytes = 32 << 20;
  constexpr int kKeptFreeBytes = 64 << 20;
  // Fixed values also turn off glibc's own adjustment of both, which follows the largest
  // block freed so far and then trims the heap under every later scan.
  mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
}

}  // namespace quillmere
