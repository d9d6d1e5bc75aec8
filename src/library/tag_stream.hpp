// TagLib's view of a music file open on a descriptor: read-only, reading with pread at an
// offset of its own. TagLib seeks and asks for the length far more often than it reads, and its
// readers look at the same few blocks (the head, the tail) again and again; through this stream
// a seek or a length costs no system call, and the blocks read last are kept for the next look.
// The descriptor stays the caller's: the stream neither moves its offset nor closes it.
#pragma once

#include <taglib/taglib.h>
#include <taglib/tiostream.h>

#include <array>
#include <cstdint>
#include <memory>

namespace quillmere {

// TagLib 2 counts offsets in offset_t and lengths in size_t, TagLib 1 in long and unsigned long.
#if TAGLIB_MAJOR_VERSION >= 2
using TagOffset = TagLib::offset_t;
using TagStart = TagLib::offset_t;
using TagLength = std::size_t;
#else
using TagOffset = long;
using TagStart = unsigned long;
using TagLength = unsigned long;
#endif

class TagStream final : public TagLib::IOStream {
 public:
  using Offset = TagOffset;
  using Start = TagStart;
  using Length = TagLength;
  // The blocks kept, and their size: reads this long or longer go to the file directly.
  static constexpr std::size_t kBlocks = 4;
  static constexpr std::size_t kBlockSize = 16384;

  // `fd` is open for reading and outlives the stream; `size` is the file's size now, and no
  // read goes past it.
  TagStream(int fd, std::int64_t size) : fd_(fd), size_(size) {}

  TagLib::FileName name() const override { return ""; }
  TagLib::ByteVector readBlock(Length length) override;
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(Offset offset, Position p = Beginning) override;
  Offset tell() const override { return static_cast<Offset>(at_); }
  Offset length() override { return static_cast<Offset>(size_); }
  // Never written: as TagLib's own read-only stream, these do nothing.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, Start, Length) override {}
  void removeBlock(Start, Length) override {}
  void truncate(Offset) override {}

 private:
  struct block {
    std::int64_t at = -1;  // the offset of its first byte; -1: empty
    std::size_t size = 0;  // less than kBlockSize at the end of the file
    std::uint64_t used = 0;
    std::unique_ptr<char[]> bytes;
  };

  // Copies up to `size` bytes at `at` into `out` through the kept blocks; returns how many.
  std::size_t readThroughBlocks(char* out, std::size_t size, std::int64_t at);
  const block& blockAt(std::int64_t start);

  int fd_;
  std::int64_t size_;
  std::int64_t at_ = 0;
  std::uint64_t uses_ = 0;
  std::array<block, kBlocks> blocks_;
};

}  // namespace quillmere
