// TagLib reads music files through TagStream: its kept blocks must give exactly the file's bytes
// wherever a read starts and however long it is, and leave the descriptor's offset alone (the
// prober is handed the same descriptor).
#include "library/tag_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {
namespace {

constexpr auto kBlock = static_cast<long long>(TagStream::kBlockSize);

// The i / 251 term keeps the pattern from repeating every 256 bytes: s[0] is 0 but s[256] is 1.
// Data taken from the wrong place in the file therefore shows up as a mismatch.
std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Built from pointer and size, since the pattern contains zero bytes.
std::string read(TagStream& stream, std::size_t length) {
  const TagLib::ByteVector got = stream.readBlock(length);
  return std::string(got.data(), got.size());
}

struct StreamStep {
  const char* name;
  long long offset;
  TagLib::IOStream::Position from;
  std::size_t length;
  long long wantAt;  // where the read starts: the file's bytes from here are expected
};

TEST(TagStream, ReadsGiveTheFilesBytesWhereverTheyStart) {
  test::TempDir dir;
  // Five full blocks and a short sixth, so the last block is only partly filled.
  const std::string content = patterned(static_cast<std::size_t>(5 * kBlock + 123));
  const auto size = static_cast<long long>(content.size());
  // The temporary stream closes at the end of the statement, so all bytes are in the file before
  // it is opened for reading.
  std::ofstream(dir.path() / "song") << content;
  UniqueFd fd(::open((dir.path() / "song").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Any offset other than 0 would do: it shows both a read that moves the descriptor and one that
  // rewinds it.
  ASSERT_EQ(::lseek(fd.get(), 17, SEEK_SET), 17);
  TagStream stream(fd.get(), size);
  EXPECT_EQ(stream.length(), size);

  using P = TagLib::IOStream::Position;
  // The steps share one stream and depend on their order, as P::Current counts from where the
  // previous step ended. The 20 bytes read from 5 end at 25, so -15 leads to 10, and reading 30
  // from there leaves 40 for the last step. The refused seek must keep the position of the step
  // before it, size + 50.
  const StreamStep steps[] = {
      {"the head", 0, P::Beginning, 10, 0},
      {"on from there", 0, P::Current, 100, 10},
      {"across a block's end", kBlock - 5, P::Beginning, 10, kBlock - 5},
      {"a whole block, read directly", 3, P::Beginning, TagStream::kBlockSize, 3},
      {"the tail", -128, P::End, 128, size - 128},
      {"past the end", size - 10, P::Beginning, 100, size - 10},
      {"at the end", 0, P::End, 10, size},
      {"beyond the end", 50, P::End, 10, size + 50},
      {"before the start is refused", -1, P::Beginning, 4, size + 50},
      {"every block, more than are kept", 1, P::Beginning, static_cast<std::size_t>(size), 1},
      {"a block again after others were kept", 2 * kBlock + 1, P::Beginning, 300, 2 * kBlock + 1},
      {"the first block again", 5, P::Beginning, 20, 5},
      {"backwards from here", -15, P::Current, 30, 10},
      {"nothing", 0, P::Current, 0, 40},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    stream.seek(s.offset, s.from);
    ASSERT_EQ(stream.tell(), s.wantAt);
    // substr throws for a start beyond the size, so those steps expect an empty string instead.
    // Its length is cut at the end: 100 bytes from size - 10 give 10.
    const std::string want = s.wantAt >= size
                                 ? std::string()
                                 : content.substr(static_cast<std::size_t>(s.wantAt), s.length);
    EXPECT_EQ(read(stream, s.length), want);
    // The position moves by the bytes delivered, not by those asked for, so a read beyond the end
    // leaves it where it was.
    EXPECT_EQ(stream.tell(), s.wantAt + static_cast<long long>(want.size()));
  }
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 17) << "the descriptor's own offset moved";
}

TEST(TagStream, AFileCutWhileReadGivesOnlyWhatIsLeft) {
  test::TempDir dir;
  const std::string content = patterned(static_cast<std::size_t>(2 * kBlock));
  std::ofstream(dir.path() / "song") << content;
  UniqueFd fd(::open((dir.path() / "song").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The stream keeps the length it is given here, two blocks, although the file shrinks below that
  // later.
  TagStream stream(fd.get(), static_cast<long long>(content.size()));
  EXPECT_EQ(read(stream, 10), content.substr(0, 10));  // the first block is kept from here on
  ASSERT_EQ(::truncate((dir.path() / "song").c_str(), kBlock + 100), 0);

  // 200 bytes are asked for, but the cut file ends at kBlock + 100, which leaves 50.
  stream.seek(kBlock + 50);
  EXPECT_EQ(read(stream, 200), content.substr(static_cast<std::size_t>(kBlock + 50), 50));
  // Inside the length the stream was told, yet past the real end, so nothing may come back.
  stream.seek(kBlock + 500);
  EXPECT_EQ(read(stream, 10), "");
  stream.seek(0);
  // Joins the first block, kept since before the cut, with the 100 bytes that remain of the
  // second.
  EXPECT_EQ(read(stream, static_cast<std::size_t>(2 * kBlock)),
            content.substr(0, static_cast<std::size_t>(kBlock + 100)));
}

}  // namespace
}  // namespace quillmere
