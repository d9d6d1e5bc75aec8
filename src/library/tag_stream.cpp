/*
 * Serves TagLib's reads from a position held in memory. Seeks only move that position; short reads
 * are copied out of four kept 16 KiB blocks, the least recently used being refilled on a miss, and
 * long reads go straight to the file.
 */
#include "library/tag_stream.hpp"

#include <algorithm>
#include <cstring>

#include "util/read_at.hpp"

namespace quillmere {
namespace {

std::span<std::uint8_t> bytes(char* data, std::size_t size) {
  return {reinterpret_cast<std::uint8_t*>(data), size};
}

}  // namespace

TagLib::ByteVector TagStream::readBlock(Length length) {
  if (length == 0 || at_ >= size_) return {};
  // Clipped to the known size: at 16000 of 20000 bytes, a request for 5000 becomes 4000.
  const auto want = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(length), size_ - at_));
  TagLib::ByteVector out(static_cast<unsigned int>(want), '\0');
  const std::size_t got = want >= kBlockSize ? readAt(fd_, bytes(out.data(), want), at_)
                                             : readThroughBlocks(out.data(), want, at_);
  if (got < want) out.resize(static_cast<unsigned int>(got));
  // Advances by what was read, which is less than asked if the file has shrunk.
  at_ += static_cast<std::int64_t>(got);
  return out;
}

void TagStream::seek(Offset offset, Position p) {
  // From the end, offsets are negative: -128 in a file of 1000 bytes gives 872. A position past
  // the end is accepted, and reads there return nothing.
  std::int64_t to = offset;
  if (p == Current) to += at_;
  if (p == End) to += size_;
  // As fseek: a position before the start is refused and the stream stays where it was.
  if (to >= 0) at_ = to;
}

std::size_t TagStream::readThroughBlocks(char* out, std::size_t size, std::int64_t at) {
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t here = at + static_cast<std::int64_t>(done);
    // Ten bytes at 16380 take two passes: 4 from the block at 0, then 6 from the block at 16384.
    const block& b = blockAt(here - here % static_cast<std::int64_t>(kBlockSize));
    const auto from = static_cast<std::size_t>(here - b.at);
    if (from >= b.size) break;  // the file ends (or was cut) before this byte
    const std::size_t n = std::min(size - done, b.size - from);
    std::memcpy(out + done, b.bytes.get() + from, n);
    done += n;
  }
  return done;
}

// The reference holds only until the next call, which may refill the same block.
const TagStream::block& TagStream::blockAt(std::int64_t start) {
  ++uses_;
  for (block& b : blocks_) {
    if (b.at == start) {
      b.used = uses_;
      return b;
    }
  }
  // Empty blocks have `used` 0, below any used one, so they are filled first.
  block& b = *std::min_element(blocks_.begin(), blocks_.end(),
                               [](const block& x, const block& y) { return x.used < y.used; });
  if (!b.bytes) b.bytes = std::make_unique_for_overwrite<char[]>(kBlockSize);
  b.at = start;
  b.used = uses_;
  b.size = readAt(fd_, bytes(b.bytes.get(), kBlockSize), start);
  return b;
}

}  // namespace quillmere
