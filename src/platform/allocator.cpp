#include "platform/allocator.hpp"

#include <malloc.h>

namespace quillmere {

void keepScanMemoryForReuse() {
  constexpr int kLargeBlockBytes = 64 << 20;
  constexpr int kKeptFreeBytes = 64 << 20;
  // Fixed values also turn off glibc's own adjustment of both, which reacts to the first
  // large block freed and then trims the heap under every later scan.
  mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
}

}  // namespace quillmere
